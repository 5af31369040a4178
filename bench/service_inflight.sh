#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Checks in flight: the checking service gets --checks concurrent checks of a proxy that
# accepts and never answers (tollmarsh-bench silent_listener), all at once, from one load
# generator keeping them all open (tollmarsh-bench check_load). Reported: the slowest answer
# against the check's timeout + 1 s, answers that carry the testing marker (a 503 does not),
# the service's peak RSS and its CPU time per check.
#
#   bench/service_inflight.sh [--bin DIR] [--checks 4096] [--timeout 5] [--type http]
#                             [--sanity]
#
# DIR holds src/service/tollmarsh-service and bench/tollmarsh-bench (default build/release).
# The open-file limit is raised to its hard limit (the service holds one connection per
# client and one per leg). Exit status 0 when every check was answered with the marker
# within timeout + 1 s and the peak RSS stayed under 256 MiB.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin="$here/../build/release"
checks=4096
timeout=5
type=http

while [[ $# -gt 0 ]]; do
    case $1 in
    --bin) bin=$2; shift 2 ;;
    --checks) checks=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --type) type=$2; shift 2 ;;
    --sanity) checks=64; timeout=1; shift ;;
    -h | --help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "service_inflight.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

ulimit -n "$(ulimit -Hn)"
source "$here/service_common.sh"

start_silent
silent_port=$port
start_service --max-inflight "$((checks * 2))" --max-per-client "$((checks * 2))" \
    --max-per-target "$((checks * 2))" --max-per-proxy "$((checks * 2))" --max-connections-per-client "$((checks * 2))"

for ((i = 0; i < checks; i++)); do
    echo "http://127.0.0.4:$service_port/check/$type?proxy=127.0.0.3&port=$silent_port&timeout=$timeout"
done > "$work/urls.txt"

cpu_before=$(cpu_seconds "$service_pid")
result=$("$bench_bin" check_load --urls "$work/urls.txt" --parallel "$checks" \
    --request-timeout-ms "$(((timeout + 30) * 1000))") || true
cpu_after=$(cpu_seconds "$service_pid")
rss=$(peak_rss_kib "$service_pid")
# The longest check as the service itself timed it (from its request to its answer).
service_max_ms=$(sed -n 's/.*"event":"check".*"timeout":[0-9]*,"flags":[0-9]*,"ms":\([0-9]*\).*/\1/p' "$work/service.log" | sort -n | tail -n 1)

answered=$(figure marked "$result")
max_ms=$(figure max_ms "$result")
limit_ms=$(((timeout + 1) * 1000))
cpu_per_check_ms=$(calc "($cpu_after - $cpu_before) * 1000 / $checks" 3)

echo "service_inflight: type=$type checks=$checks timeout=${timeout}s nproc=$(nproc)"
echo "  load: $result"
printf '  answered_with_marker=%s/%s slowest_ms=%s (service-timed %s) limit_ms=%s peak_rss_mib=%s cpu_ms_per_check=%s\n' \
    "$answered" "$checks" "$max_ms" "${service_max_ms:-?}" "$limit_ms" "$(calc "$rss / 1024" 1)" "$cpu_per_check_ms"

ok=1
[[ $answered -eq $checks ]] || { echo "  FAIL: $((checks - answered)) checks got no genuine answer"; ok=0; }
[[ $(calc "$max_ms <= $limit_ms" 0) -eq 1 ]] || { echo "  FAIL: the slowest answer took longer than timeout + 1 s"; ok=0; }
[[ $rss -lt $((256 * 1024)) ]] || { echo "  FAIL: peak RSS of 256 MiB or more"; ok=0; }
((ok)) && echo "  PASS"
((ok))
