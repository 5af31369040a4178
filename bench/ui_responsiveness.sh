#!/usr/bin/env bash
# The window's responsiveness during a large run: `tollmarsh-ui-bench` drives the window (source,
# destination, Run) over a run of many workers against a loopback checking service that answers
# at once, and reports the largest gap between two ticks of the window's counter timer (target
# at most 1.2 s) and the longest time the UI thread spent in one event (target at most 50 ms).
#
#   bench/ui_responsiveness.sh [--bin DIR] [--candidates 100000] [--workers 256] [--sanity]
#
# DIR holds bench/tollmarsh-bench and bench/tollmarsh-ui-bench (default build/release). The
# service is `tollmarsh-bench fake_service` on 127.0.0.1 (every 10th candidate, the ports ending
# in 0, is a good SOCKS5 proxy). --sanity: 200 candidates, 16 workers, the targets not enforced.
# Exit status 0 when both targets are met and the destination holds exactly the good proxies.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin="$here/../build/release"
candidates=100000
workers=256
report_only=""

while [[ $# -gt 0 ]]; do
    case $1 in
    --bin) bin=$2; shift 2 ;;
    --candidates) candidates=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --sanity) candidates=200; workers=16; report_only=--report-only; shift ;;
    -h | --help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "ui_responsiveness.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

bench="$bin/bench/tollmarsh-bench"
uibench="$bin/bench/tollmarsh-ui-bench"
for tool in "$bench" "$uibench"; do
    command -v "$tool" > /dev/null || { echo "ui_responsiveness.sh: $tool not found" >&2; exit 2; }
done

export LC_ALL=C
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

source "$here/fake_service.sh"
start_fake_service ui-responsiveness 3600

# The candidates of run_checks.sh: distinct addresses, ports 1000 + i % 50000.
awk -v n="$candidates" 'BEGIN {
    for (i = 0; i < n; i++)
        printf "10.%d.%d.%d:%d\r\n", int(i / 65536) % 256, int(i / 256) % 256, i % 256, 1000 + i % 50000
}' > "$work/candidates.txt"
good=$(awk -v n="$candidates" 'BEGIN { g = 0; for (i = 0; i < n; i++) if ((1000 + i % 50000) % 10 == 0) g++; print g }')

export TOLLMARSH_MIRRORS="http://127.0.0.1:$port/tollmarsh.cfg"
echo "ui_responsiveness: candidates=$candidates good=$good workers=$workers"
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$uibench" --sources "$work/candidates.txt" \
    --dest "$work/good.txt" --workers "$workers" --expect-good "$good" $report_only
