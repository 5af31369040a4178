#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Throughput of the checking service on live loopback proxies, against curl doing the same
# legs through the same proxies to the same judge, in the same run:
#   tinyproxy  type http    legs: GET through the proxy, CONNECT tunnel
#   microsocks type socks5  leg:  SOCKS5
#   dante      type socks   legs: SOCKS4, SOCKS5
# each with N checks in flight (tollmarsh-bench check_load) and curl --parallel
# --parallel-max N over the same number of leg sets (fresh connection per leg, as the service
# makes them; curl runs at most 300 transfers at once, so N above 300 is shared among
# several curl processes). Then the same checks with and without --geoip-db/--asn-db (at least
# 0.95 with), then dead targets: checks of a refused port per second.
#
#   bench/service_throughput.sh [--bin DIR] [--checks 2000] [--parallel "64 512"] [--threads N]
#                               [--no-places] [--key-file] [--sanity]
#
# --threads N runs the services with N event loops (default: theirs, one per core);
# --no-places leaves out the runs with and without the databases;
# --key-file adds the runs with and without --judge-key-file (the judge's sealing: at least
# 0.97 of the capacity must stay), alone when given with --no-places and --parallel N.
# DIR holds src/service/tollmarsh-service and bench/tollmarsh-bench (default build/release).
# A service run counts only when every answer carries the testing marker and the class the
# proxy has. Exit status 0 when each ratio service/curl is at least 1.0.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin="$here/../build/release"
checks=2000
parallel="64 512"
dead_parallel=512
threads=()
places=1
key_file=0

while [[ $# -gt 0 ]]; do
    case $1 in
    --bin) bin=$2; shift 2 ;;
    --checks) checks=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --threads) threads=(--threads "$2"); shift 2 ;;
    --no-places) places=0; shift ;;
    --key-file) key_file=1; shift ;;
    --sanity) checks=50; parallel=8; dead_parallel=8; shift ;;
    -h | --help) sed -n '2,22p' "$0"; exit 0 ;;
    *) echo "service_throughput.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

ulimit -n "$(ulimit -Hn)"
source "$here/service_common.sh"

# Each proxy's process (the leader of its group), by name, for its CPU time.
declare -A proxy_pids
start_tinyproxy
tinyproxy_port=$port
proxy_pids[tinyproxy]=${daemon_pids[-1]}
start_microsocks
microsocks_port=$port
proxy_pids[microsocks]=${daemon_pids[-1]}
start_dante
dante_port=$port
proxy_pids[dante]=${daemon_pids[-1]}
free_port 127.0.0.3
refused_port=$port
big=$((checks + 4096))
# Raw speed: no limit holds a check back (one proxy address and port, one client; the dead
# targets' failing connections are not slowed).
start_service --max-inflight "$big" --max-per-client "$big" --max-per-target "$big" --max-per-proxy "$big" \
    --max-connections-per-client "$((big * 3))" --fail-rate 0 "${threads[@]}"
judge="http://127.0.0.4:$service_port/judge"

# Writes $work/curl-<k>.cfg for k = 1..$2, the leg sets of $3 checks of type $1 through
# port $4 shared among them: http = a GET through the proxy and a CONNECT tunnel, socks5 = a
# SOCKS5 leg, socks = a SOCKS4 and a SOCKS5 leg. Every leg asks the judge for a path of its
# own and closes its connection after the answer, so none is reused.
curl_configs() {
    awk -v type="$1" -v procs="$2" -v count="$3" -v proxy="127.0.0.3:$4" -v judge="$judge" -v work="$work" '
        function leg(file, i, n, option) {
            if (started[file]++) print "next" > file
            printf "url = \"%s/b%d-%d\"\nheader = \"Connection: close\"\noutput = \"/dev/null\"\n", judge, i, n > file
            printf "write-out = \"%%{http_code}\\n\"\n%s\n", option > file
        }
        BEGIN {
            for (i = 0; i < count; i++) {
                file = work "/curl-" (i % procs + 1) ".cfg"
                if (type == "http") {
                    leg(file, i, 1, "proxy = \"http://" proxy "\"")
                    leg(file, i, 2, "proxy = \"http://" proxy "\"\nproxytunnel")
                } else if (type == "socks5") {
                    leg(file, i, 1, "proxy = \"socks5://" proxy "\"")
                } else {
                    leg(file, i, 1, "proxy = \"socks4://" proxy "\"")
                    leg(file, i, 2, "proxy = \"socks5://" proxy "\"")
                }
            }
        }'
}

# Runs the curl baseline for $1 checks' legs prepared in $2 config files at $3 in flight;
# prints the seconds it took.
run_curl() {
    local procs=$2 n=$3 k start pids=()
    rm -f "$work"/curl-*.codes
    start=$(date +%s.%N)
    for ((k = 1; k <= procs; k++)); do
        curl -s --parallel --parallel-immediate --parallel-max "$((n / procs))" -K "$work/curl-$k.cfg" \
            > "$work/curl-$k.codes" 2> /dev/null &
        pids+=("$!")
    done
    for k in "${pids[@]}"; do wait "$k" || true; done
    calc "$(date +%s.%N) - $start" 3
}

ticks_per_s=$(getconf CLK_TCK)
echo "service_throughput: checks=$checks nproc=$(nproc) (service on 127.0.0.4, proxies on 127.0.0.3)"
printf '%-10s %-7s %6s %10s %10s %7s  %s\n' proxy type N service/s curl/s ratio "service answers (marked/classed/failed) · curl status codes"
ok=1
for n in $parallel; do
    for entry in "tinyproxy http $tinyproxy_port 127.0.0.5 Brannoch: this proxy is HTTPS" \
                 "microsocks socks5 $microsocks_port 127.0.0.6 Brannoch: This is SOCKS5 proxy" \
                 "dante socks $dante_port 127.0.0.7 Brannoch: This is SOCKS4 proxy"; do
        read -r name type proxy_port exit class <<< "$entry"
        check_url="http://127.0.0.4:$service_port/check/$type?proxy=127.0.0.3&port=$proxy_port&timeout=20"
        for ((i = 0; i < checks; i++)); do echo "$check_url"; done > "$work/urls.txt"
        # Warm-up, not counted: the proxies start their workers (dante forks them on demand).
        for ((i = 0; i < n * 2; i++)); do echo "$check_url"; done > "$work/warm.txt"
        await_ports "$exit"
        "$bench_bin" check_load --urls "$work/warm.txt" --parallel "$n" > /dev/null || true
        proxy_pid=${proxy_pids[$name]}
        cpu_service=$(group_cpu_ticks "$service_pid")
        cpu_proxy=$(group_cpu_ticks "$proxy_pid")
        children_cpu_ticks
        cpu_load=$child_ticks
        result=$("$bench_bin" check_load --urls "$work/urls.txt" --parallel "$n" --class-marker "$class") || true
        cpu_service=$(($(group_cpu_ticks "$service_pid") - cpu_service))
        cpu_proxy=$(($(group_cpu_ticks "$proxy_pid") - cpu_proxy))
        children_cpu_ticks
        cpu_load=$((child_ticks - cpu_load))
        service_rate=$(figure per_s "$result")
        procs=$(((n + 299) / 300))
        curl_configs "$type" "$procs" "$checks" "$proxy_port"
        await_ports "$exit"
        cpu_curl_proxy=$(group_cpu_ticks "$proxy_pid")
        cpu_curl_judge=$(group_cpu_ticks "$service_pid")
        children_cpu_ticks
        cpu_curl=$child_ticks
        seconds=$(run_curl "$checks" "$procs" "$n")
        cpu_curl_proxy=$(($(group_cpu_ticks "$proxy_pid") - cpu_curl_proxy))
        cpu_curl_judge=$(($(group_cpu_ticks "$service_pid") - cpu_curl_judge))
        children_cpu_ticks
        cpu_curl=$((child_ticks - cpu_curl))
        curl_rate=$(calc "$checks / $seconds" 1)
        codes=$(cat "$work"/curl-*.codes | sort | uniq -c | awk '{ printf "%s×%s ", $2, $1 }')
        ratio=$(calc "$service_rate / $curl_rate")
        printf '%-10s %-7s %6s %10s %10s %7s  %s/%s/%s · %s\n' "$name" "$type" "$n" "$service_rate" "$curl_rate" \
            "$ratio" "$(figure marked "$result")" "$(figure classed "$result")" "$(figure failed "$result")" "$codes"
        # Where the cores went (CPU seconds): both runs share the machine's cores with the proxy
        # and the judge, so a rate is read together with what each process used.
        printf '%29s cpu_s service=%s proxy=%s load=%s · curl=%s proxy=%s judge=%s\n' "" \
            "$(calc "$cpu_service / $ticks_per_s")" "$(calc "$cpu_proxy / $ticks_per_s")" \
            "$(calc "$cpu_load / $ticks_per_s")" "$(calc "$cpu_curl / $ticks_per_s")" \
            "$(calc "$cpu_curl_proxy / $ticks_per_s")" "$(calc "$cpu_curl_judge / $ticks_per_s")"
        [[ $(figure classed "$result") -eq $checks ]] || { echo "  FAIL: not every check found the proxy's class"; ok=0; }
        [[ $(calc "$ratio >= 1.0" 0) -eq 1 ]] || ok=0
    done
done

if ((places)); then
    # The cost of placing exits: the same checks against a second service that looks every exit
    # up in a database (--geoip-db, --asn-db: one file with 50 000 networks besides the proxies'),
    # alternated with a plain one three times, at the first N: the best rate of each and the CPU
    # time each service process spent per check. On a shared machine both swing by tens of per
    # cent either way with what the other processes do, so they are shown only. What decides is
    # the look-up's own cost: tollmarsh-bench exit_lookup times the service's look-up and answer
    # page per leg with and without placing the exit, and the difference, times the legs of a
    # check, is set against the plain service's CPU time per check (at least 0.95 of the
    # capacity must stay).
    # Two fresh services, so that neither carries what the runs above left behind.
    "$bench_bin" write_mmdb --out "$work/places.mmdb" > /dev/null
    first_port=$service_port
    start_service --max-inflight "$big" --max-per-client "$big" --max-per-target "$big" "${threads[@]}"
    plain_port=$service_port
    plain_pid=$service_pid
    start_service --max-inflight "$big" --max-per-client "$big" --max-per-target "$big" \
        --geoip-db "$work/places.mmdb" --asn-db "$work/places.mmdb" "${threads[@]}"
    places_port=$service_port
    places_pid=$service_pid
    service_port=$first_port
    n=${parallel%% *}
    cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
    probe=$(curl -s "http://127.0.0.4:$places_port/check/socks5?proxy=127.0.0.3&port=$microsocks_port&timeout=20")
    [[ $probe == *"country=DE asn=64500"* ]] || { echo "  FAIL: the service with databases did not place the exit"; ok=0; }
    lookup=$("$bench_bin" exit_lookup --db "$work/places.mmdb")
    echo "$lookup"
    added_us=$(figure added_us "$lookup")
    printf '%-10s %-7s %6s %10s %10s %7s %14s %14s %7s %9s\n' proxy type N plain/s places/s ratio \
        plain_cpu_us places_cpu_us ratio capacity
    for entry in "tinyproxy http $tinyproxy_port 127.0.0.5 Brannoch: this proxy is HTTPS" \
                 "microsocks socks5 $microsocks_port 127.0.0.6 Brannoch: This is SOCKS5 proxy" \
                 "dante socks $dante_port 127.0.0.7 Brannoch: This is SOCKS4 proxy"; do
        read -r name type proxy_port exit class <<< "$entry"
        best_plain=0
        best_places=0
        cpu_plain=0
        cpu_places=0
        # Round 0 warms both services up and is not counted; the order alternates, so that neither
        # is always measured right after the proxies have been busy.
        for round in 0 1 2 3; do
            order="$plain_port $places_port"
            ((round % 2)) && order="$places_port $plain_port"
            for target in $order; do
                pid=$plain_pid
                [[ $target == "$places_port" ]] && pid=$places_pid
                check_url="http://127.0.0.4:$target/check/$type?proxy=127.0.0.3&port=$proxy_port&timeout=20"
                for ((i = 0; i < checks; i++)); do echo "$check_url"; done > "$work/urls.txt"
                await_ports "$exit"
                before=$(cpu_ticks "$pid")
                result=$("$bench_bin" check_load --urls "$work/urls.txt" --parallel "$n" --class-marker "$class") || true
                spent=$(($(cpu_ticks "$pid") - before))
                ((round == 0)) && continue
                [[ $(figure classed "$result") -eq $checks ]] || { echo "  FAIL: not every check found the class: $result"; ok=0; }
                rate=$(figure per_s "$result")
                if [[ $target == "$plain_port" ]]; then
                    [[ $(calc "$rate > $best_plain" 0) -eq 1 ]] && best_plain=$rate
                    cpu_plain=$((cpu_plain + spent))
                else
                    [[ $(calc "$rate > $best_places" 0) -eq 1 ]] && best_places=$rate
                    cpu_places=$((cpu_places + spent))
                fi
            done
        done
        per_check_plain=$(calc "$cpu_plain * 1000000 / $ticks_per_s / ($checks * 3)" 0)
        per_check_places=$(calc "$cpu_places * 1000000 / $ticks_per_s / ($checks * 3)" 0)
        cpu_ratio=$(calc "$cpu_plain / ($cpu_places > 0 ? $cpu_places : 1)")
        legs=2
        [[ $type == socks5 ]] && legs=1
        capacity=$(calc "$per_check_plain / ($per_check_plain + $legs * $added_us)" 4)
        printf '%-10s %-7s %6s %10s %10s %7s %14s %14s %7s %9s\n' "$name" "$type" "$n" "$best_plain" "$best_places" \
            "$(calc "$best_places / $best_plain")" "$per_check_plain" "$per_check_places" "$cpu_ratio" "$capacity"
        [[ $(calc "$capacity >= 0.95" 0) -eq 1 ]] || { echo "  MISSED: with databases below 0.95 of without"; ok=0; }
    done
fi

if ((key_file)); then
    # The cost of the judge's sealing: a service with a shared key file against one with a key
    # of its own, alternated as above, the CPU time each spent per check. Both seal every
    # record (a key of its own is sealed with the same code), so their difference is noise;
    # what decides is the sealing's own cost: tollmarsh-bench judge_seal times making,
    # checking, sealing and opening per leg against the two random values a leg took before,
    # and the difference, times the legs of a check, is set against the service's CPU time
    # per check (at least 0.97 of the capacity must stay).
    head -c 48 /dev/urandom > "$work/judge.key"
    chmod 600 "$work/judge.key"
    first_port=$service_port
    start_service --max-inflight "$big" --max-per-client "$big" --max-per-target "$big" "${threads[@]}"
    plain_port=$service_port
    plain_pid=$service_pid
    start_service --max-inflight "$big" --max-per-client "$big" --max-per-target "$big" \
        --judge-key-file "$work/judge.key" "${threads[@]}"
    keyed_port=$service_port
    keyed_pid=$service_pid
    service_port=$first_port
    n=${parallel%% *}
    cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
    seal=$("$bench_bin" judge_seal)
    echo "$seal"
    added_us=$(figure added_us "$seal")
    printf '%-10s %-7s %6s %10s %10s %7s %14s %14s %7s %9s\n' proxy type N own/s keyed/s ratio \
        own_cpu_us keyed_cpu_us ratio capacity
    for entry in "tinyproxy http $tinyproxy_port 127.0.0.5 Brannoch: this proxy is HTTPS" \
                 "microsocks socks5 $microsocks_port 127.0.0.6 Brannoch: This is SOCKS5 proxy" \
                 "dante socks $dante_port 127.0.0.7 Brannoch: This is SOCKS4 proxy"; do
        read -r name type proxy_port exit class <<< "$entry"
        best_plain=0
        best_keyed=0
        cpu_plain=0
        cpu_keyed=0
        for round in 0 1 2 3; do
            order="$plain_port $keyed_port"
            ((round % 2)) && order="$keyed_port $plain_port"
            for target in $order; do
                pid=$plain_pid
                [[ $target == "$keyed_port" ]] && pid=$keyed_pid
                check_url="http://127.0.0.4:$target/check/$type?proxy=127.0.0.3&port=$proxy_port&timeout=20"
                for ((i = 0; i < checks; i++)); do echo "$check_url"; done > "$work/urls.txt"
                await_ports "$exit"
                before=$(cpu_ticks "$pid")
                result=$("$bench_bin" check_load --urls "$work/urls.txt" --parallel "$n" --class-marker "$class") || true
                spent=$(($(cpu_ticks "$pid") - before))
                ((round == 0)) && continue
                [[ $(figure classed "$result") -eq $checks ]] || { echo "  FAIL: not every check found the class: $result"; ok=0; }
                rate=$(figure per_s "$result")
                if [[ $target == "$plain_port" ]]; then
                    [[ $(calc "$rate > $best_plain" 0) -eq 1 ]] && best_plain=$rate
                    cpu_plain=$((cpu_plain + spent))
                else
                    [[ $(calc "$rate > $best_keyed" 0) -eq 1 ]] && best_keyed=$rate
                    cpu_keyed=$((cpu_keyed + spent))
                fi
            done
        done
        per_check_plain=$(calc "$cpu_plain * 1000000 / $ticks_per_s / ($checks * 3)" 0)
        per_check_keyed=$(calc "$cpu_keyed * 1000000 / $ticks_per_s / ($checks * 3)" 0)
        cpu_ratio=$(calc "$cpu_plain / ($cpu_keyed > 0 ? $cpu_keyed : 1)")
        legs=2
        [[ $type == socks5 ]] && legs=1
        capacity=$(calc "$per_check_keyed / ($per_check_keyed + $legs * $added_us)" 4)
        printf '%-10s %-7s %6s %10s %10s %7s %14s %14s %7s %9s\n' "$name" "$type" "$n" "$best_plain" "$best_keyed" \
            "$(calc "$best_keyed / $best_plain")" "$per_check_plain" "$per_check_keyed" "$cpu_ratio" "$capacity"
        [[ $(calc "$capacity >= 0.97" 0) -eq 1 ]] || { echo "  MISSED: sealing costs more than 3 % of a check"; ok=0; }
    done
fi

# Dead targets: a refused port, type http (both legs refused).
dead=$((checks * 2))
n=$dead_parallel
for ((i = 0; i < dead; i++)); do
    echo "http://127.0.0.4:$service_port/check/http?proxy=127.0.0.3&port=$refused_port&timeout=20"
done > "$work/urls.txt"
result=$("$bench_bin" check_load --urls "$work/urls.txt" --parallel "$n" \
    --class-marker "Brannoch: this proxy is HTTPS") || true
echo "dead targets (refused, type http) N=$n: $result"
[[ $(figure marked "$result") -eq $dead && $(figure classed "$result") -eq 0 ]] || { echo "  FAIL: refused checks"; ok=0; }
((ok)) && echo "PASS"
((ok))
