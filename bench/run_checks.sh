#!/usr/bin/env bash
# Whole checking runs of tollmarsh-cli against a loopback checking service that answers at
# once, with several worker counts, against the ideal (workers ÷ the latency of one check made
# by the program) and against `xargs -P N curl` over the same check URLs. Every figure and
# ratio is measured here, in one run, with the same service process.
#
#   bench/run_checks.sh [--bin DIR] [--candidates 100000] [--workers "3 32 256"] [--sample 1000]
#                       [--sanity]
#
# DIR holds bench/tollmarsh-bench and src/cli/tollmarsh-cli (default build/release). The
# service is `tollmarsh-bench fake_service` on 127.0.0.1 (every 10th candidate, the ports
# ending in 0, is a good SOCKS5 proxy). The curl baseline runs N curl processes at once, each
# fetching its share of the URLs one after the other over one kept-alive connection: the
# strongest form of it, and the form `xargs -P N curl` takes by itself. The form closest to the
# program's own requests, one curl process (one connection) per URL, is some hundred times
# slower: it runs over the first --sample URLs only (curl1). Peak RSS is that of tollmarsh-cli,
# from GNU time. --sanity: 200 candidates, a sample of 50.
# Then the same run at the largest worker count with --format lines and --format json.
# Exit status 0 when every run wrote exactly the good proxies and beat the curl baseline, and
# json reached 0.95 of lines.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin="$here/../build/release"
candidates=100000
workers="3 32 256"
sample=1000

while [[ $# -gt 0 ]]; do
    case $1 in
    --bin) bin=$2; shift 2 ;;
    --candidates) candidates=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --sample) sample=$2; shift 2 ;;
    --sanity) candidates=200; sample=50; shift ;;
    -h | --help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "run_checks.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

bench="$bin/bench/tollmarsh-bench"
cli="$bin/src/cli/tollmarsh-cli"
for tool in "$bench" "$cli" curl xargs /usr/bin/time; do
    command -v "$tool" > /dev/null || { echo "run_checks.sh: $tool not found" >&2; exit 2; }
done

export LC_ALL=C
# Every request goes straight to the loopback service.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

source "$here/fake_service.sh"
start_fake_service run-checks 3600

# The candidates of tollmarsh-bench run_checks: distinct addresses, ports 1000 + i % 50000.
awk -v n="$candidates" 'BEGIN {
    for (i = 0; i < n; i++)
        printf "10.%d.%d.%d:%d\r\n", int(i / 65536) % 256, int(i / 256) % 256, i % 256, 1000 + i % 50000
}' > "$work/candidates.txt"
good=$(awk -v n="$candidates" 'BEGIN { g = 0; for (i = 0; i < n; i++) if ((1000 + i % 50000) % 10 == 0) g++; print g }')
# The URLs the program requests for them (type socks, timeout 20).
tr -d '\r' < "$work/candidates.txt" | awk -F: -v p="$port" \
    '{ printf "http://127.0.0.1:%d/check/socks?proxy=%s&port=%s&timeout=20\n", p, $1, $2 }' > "$work/urls.txt"
((sample > candidates)) && sample=$candidates
head -n "$sample" "$work/urls.txt" > "$work/sample.txt"

export TOLLMARSH_MIRRORS="http://127.0.0.1:$port/tollmarsh.cfg"
latency_ms=$("$bench" check_latency --port "$port" --requests 300 | sed -n "s/^check_latency_ms=\([0-9.]*\).*/\1/p")

calc() { awk "BEGIN { printf \"%.${2:-2}f\", ($1) }"; }
now() { date +%s.%N; }

echo "run_checks: candidates=$candidates good=$good check_latency_ms=$latency_ms (one check at a time)"
printf '%8s %10s %12s %10s %10s %8s %7s %8s %12s\n' workers cli_per_s ideal_per_s curl_per_s curl1_per_s \
    "/ideal" "/curl" "/curl1" peak_rss_kib
failed=0
for n in $workers; do
    start=$(now)
    /usr/bin/time -f '%M' -o "$work/rss.txt" "$cli" -q --threads "$n" -o "$work/good.txt" "$work/candidates.txt"
    cli_seconds=$(calc "$(now) - $start" 3)
    rss=$(tail -n 1 "$work/rss.txt")
    written=$(wc -l < "$work/good.txt")
    if [[ $written -ne $good ]]; then
        echo "run_checks: $n workers wrote $written good lines, expected $good" >&2
        failed=1
    fi

    per_process=$(((candidates + n - 1) / n))
    ((per_process > 1000)) && per_process=1000
    start=$(now)
    xargs -P "$n" -n "$per_process" curl -s < "$work/urls.txt" > /dev/null
    curl_seconds=$(calc "$(now) - $start" 3)

    start=$(now)
    xargs -P "$n" -n 1 curl -s -o /dev/null < "$work/sample.txt"
    curl1_seconds=$(calc "$(now) - $start" 3)

    cli_rate=$(calc "$candidates / $cli_seconds" 0)
    curl_rate=$(calc "$candidates / $curl_seconds" 0)
    curl1_rate=$(calc "$sample / $curl1_seconds" 0)
    ideal=$(calc "$n / ($latency_ms / 1000)" 0)
    to_ideal=$(calc "$cli_rate / $ideal" 3)
    to_curl=$(calc "$cli_rate / $curl_rate" 2)
    to_curl1=$(calc "$cli_rate / $curl1_rate" 1)
    printf '%8d %10d %12d %10d %10d %8s %7s %8s %12d\n' "$n" "$cli_rate" "$ideal" "$curl_rate" "$curl1_rate" \
        "$to_ideal" "$to_curl" "$to_curl1" "$rss"
    if [[ $(calc "$cli_rate >= $curl_rate" 0) != 1 ]]; then
        echo "  MISSED: $n workers below the curl baseline"
        failed=1
    fi
done

# The cost of writing JSON: the same run with --format lines and with --format json, at the
# largest worker count, alternated twice; the best time of each counts.
n=${workers##* }
best_lines=""
best_json=""
for round in 1 2; do
    for format in lines json; do
        start=$(now)
        "$cli" -q --threads "$n" --format "$format" -o "$work/good.$format" "$work/candidates.txt"
        seconds=$(calc "$(now) - $start" 3)
        if [[ $format == lines ]]; then
            [[ -z $best_lines || $(calc "$seconds < $best_lines" 0) == 1 ]] && best_lines=$seconds
        else
            [[ -z $best_json || $(calc "$seconds < $best_json" 0) == 1 ]] && best_json=$seconds
        fi
    done
done
rows=$(grep -c '"latency_ms":3,' "$work/good.json" || true)
if [[ $rows -ne $good ]]; then
    echo "run_checks: --format json wrote $rows rows with their details, expected $good" >&2
    failed=1
fi
lines_rate=$(calc "$candidates / $best_lines" 0)
json_rate=$(calc "$candidates / $best_json" 0)
ratio=$(calc "$json_rate / $lines_rate" 3)
echo "formats at $n workers: lines_per_s=$lines_rate json_per_s=$json_rate json/lines=$ratio"
if [[ $(calc "$ratio >= 0.95" 0) != 1 ]]; then
    echo "  MISSED: --format json below 0.95 of --format lines"
    failed=1
fi
exit $failed
