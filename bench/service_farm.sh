#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# The checking service with its default limits on lists as they come:
#   farm    --proxies microsocks proxies on one address (127.0.0.3), many ports
#   spread  the same number of microsocks proxies, each on an address of its own (127.0.1.x,
#           127.0.2.x, … 250 to a block)
#   scan    closed ports of one address (127.0.0.8), type socks5: the failing connections a
#           second the service makes once the address counts as failing
# each with --checks checks (type socks5, round robin over the proxies) and N in flight from
# one client (tollmarsh-bench check_load), farm and spread alternating for --rounds rounds,
# the best of each kept. A farm must not be slower than the spread list by more than a
# tenth; the scan must stay at or under the failing-connection rate plus its burst.
#
#   bench/service_farm.sh [--bin DIR] [--checks 2000] [--proxies 16] [--parallel 64] [--rounds 3]
#                         [--sanity]
#
# DIR holds src/service/tollmarsh-service and bench/tollmarsh-bench (default build/release).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin="$here/../build/release"
checks=2000
proxies=16
parallel=64
scan_checks=1200
rounds=3

while [[ $# -gt 0 ]]; do
    case $1 in
    --bin) bin=$2; shift 2 ;;
    --checks) checks=$2; shift 2 ;;
    --proxies) proxies=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --sanity) checks=100; proxies=4; parallel=8; scan_checks=100; rounds=1; shift ;;
    -h | --help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "service_farm.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

ulimit -n "$(ulimit -Hn)"
source "$here/service_common.sh"

# Hundreds of proxies: all are started first, then each is waited for, so that start-up takes
# seconds rather than a pause per proxy. The farm's ports are distinct by construction (a port
# taken meanwhile by another program shows as a proxy that did not start).
farm_ports=()
farm_pids=()
spread=()
spread_pids=()
taken=" "
for ((i = 0; i < proxies; i++)); do
    while :; do
        free_port 127.0.0.3
        [[ $taken == *" $port "* ]] || break
    done
    taken+="$port "
    farm_ports+=("$port")
    launch_daemon "microsocks-farm-$i" microsocks -i 127.0.0.3 -p "$port" -b 127.0.0.6
    farm_pids+=("$daemon_pid")
    address="127.0.$((1 + i / 250)).$((1 + i % 250))"
    free_port "$address"
    spread+=("$address:$port")
    launch_daemon "microsocks-spread-$i" microsocks -i "$address" -p "$port" -b "$address"
    spread_pids+=("$daemon_pid")
done
for ((i = 0; i < proxies; i++)); do
    await_daemon "microsocks-farm-$i" 127.0.0.3 "${farm_ports[i]}" "${farm_pids[i]}"
    await_daemon "microsocks-spread-$i" "${spread[i]%:*}" "${spread[i]#*:}" "${spread_pids[i]}"
done
# The service with its default limits.
# shellcheck disable=SC2119
start_service
base="http://127.0.0.4:$service_port/check/socks5"

for ((i = 0; i < checks; i++)); do
    echo "$base?proxy=127.0.0.3&port=${farm_ports[i % proxies]}&timeout=20"
done > "$work/farm.txt"
for ((i = 0; i < checks; i++)); do
    entry=${spread[i % proxies]}
    echo "$base?proxy=${entry%:*}&port=${entry#*:}&timeout=20"
done > "$work/spread.txt"
# Closed ports: ports of 127.0.0.8 nobody listens on.
for ((i = 0; i < scan_checks; i++)); do
    echo "$base?proxy=127.0.0.8&port=$((30000 + i))&timeout=30"
done > "$work/scan.txt"

marker="Brannoch: This is SOCKS5 proxy"
"$bench_bin" check_load --urls "$work/spread.txt" --parallel "$parallel" > /dev/null || true
# Alternating rounds, the best of each kept: the machine's other work weighs on both alike.
best() { # best RESULT_A RESULT_B → the one with more checks a second
    if [[ -z $1 || $(calc "$(figure per_s "$2") > $(figure per_s "$1")" 0) -eq 1 ]]; then echo "$2"; else echo "$1"; fi
}
farm="" spread_result=""
for ((round = 0; round < rounds; round++)); do
    farm=$(best "$farm" "$("$bench_bin" check_load --urls "$work/farm.txt" --parallel "$parallel" --class-marker "$marker" || true)")
    spread_result=$(best "$spread_result" \
        "$("$bench_bin" check_load --urls "$work/spread.txt" --parallel "$parallel" --class-marker "$marker" || true)")
done
scan=$("$bench_bin" check_load --urls "$work/scan.txt" --parallel "$parallel" --request-timeout-ms 60000) || true
scan_rate=$(calc "$(figure requests "$scan") / $(figure seconds "$scan")" 1)

echo "service_farm: checks=$checks proxies=$proxies parallel=$parallel (default limits)"
echo "farm   (one address): $farm"
echo "spread (own addresses): $spread_result"
echo "scan   (closed ports of one address): $scan  → $scan_rate failing connections/s"
echo "farm time / spread time: $(calc "$(figure seconds "$farm") / $(figure seconds "$spread_result")")"
ok=1
[[ $(figure classed "$farm") -eq $checks && $(figure classed "$spread_result") -eq $checks ]] ||
    { echo "  FAIL: not every live proxy was found"; ok=0; }
[[ $(calc "$(figure per_s "$farm") >= 0.9 * $(figure per_s "$spread_result")" 0) -eq 1 ]] ||
    { echo "  FAIL: the farm was slowed"; ok=0; }
[[ $(calc "$(figure requests "$scan") <= 400 + 200 * $(figure seconds "$scan") + 1" 0) -eq 1 ]] ||
    { echo "  FAIL: the scan was not slowed"; ok=0; }
((ok)) && echo "PASS"
((ok))
