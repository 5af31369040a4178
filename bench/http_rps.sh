#!/usr/bin/env bash
# Requests per second of a page download (MTInternetRoutine::GetUrl, one request after the
# other, a new connection each time as the program makes them) against a loopback server, and
# of a `curl` command loop (one curl process per request, the way a script would fetch pages)
# over the same URL in the same run. Also one curl process fetching all URLs over one kept-alive
# connection, the fastest form curl offers.
#
#   bench/http_rps.sh [--bin DIR] [--requests 2000] [--sanity]
#
# DIR holds bench/tollmarsh-bench (default build/release). The server is
# `tollmarsh-bench fake_service` on 127.0.0.1, answering its configuration file.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin="$here/../build/release"
requests=2000
while [[ $# -gt 0 ]]; do
    case $1 in
    --bin) bin=$2; shift 2 ;;
    --requests) requests=$2; shift 2 ;;
    --sanity) requests=50; shift ;;
    -h | --help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "http_rps.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
bench="$bin/bench/tollmarsh-bench"
for tool in "$bench" curl; do
    command -v "$tool" > /dev/null || { echo "http_rps.sh: $tool not found" >&2; exit 2; }
done
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

source "$here/fake_service.sh"
start_fake_service http-rps 600
url="http://127.0.0.1:$port/tollmarsh.cfg"

now() { date +%s.%N; }
rate() { awk "BEGIN { printf \"%.0f\", $1 / ($2) }"; }

ours=$("$bench" get_url --url "$url" --requests "$requests" | sed -n 's/.*per_second=\([0-9]*\).*/\1/p')

start=$(now)
for ((i = 0; i < requests; i++)); do
    curl -s -o /dev/null "$url"
done
curl_loop=$(rate "$requests" "$(now) - $start")

for ((i = 0; i < requests; i++)); do echo "url = \"$url\""; echo "output = /dev/null"; done > "$work/curl.cfg"
start=$(now)
curl -s -K "$work/curl.cfg"
curl_keepalive=$(rate "$requests" "$(now) - $start")

echo "http_rps: requests=$requests"
printf '%-36s %10s %8s\n' "" per_second "ours /"
printf '%-36s %10d %8s\n' "GetUrl (tollmarsh)" "$ours" "1.00"
printf '%-36s %10d %8s\n' "curl command loop" "$curl_loop" "$(awk "BEGIN { printf \"%.2f\", $ours / $curl_loop }")"
printf '%-36s %10d %8s\n' "one curl, kept-alive connection" "$curl_keepalive" \
    "$(awk "BEGIN { printf \"%.2f\", $ours / $curl_keepalive }")"
