#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# The program's real job: a public-style proxy list, most of it dead, checked at DEFAULT
# settings by tollmarsh-cli through a local tollmarsh-service, against the baseline of the
# popular checkers on the same list in the same run: curl --parallel, 512 in flight (two curl
# processes, curl stops at 300 each), --connect-timeout 5 --max-time 10, one SOCKS 5 request
# per entry (type socks) or one GET through the proxy (type http).
#
# The script builds a small Internet of its own in a private network namespace (it runs
# itself again under `unshare -n`, so it needs root): the loopback ranges below, made silent
# (DROP), refusing (REJECT with a TCP reset), never answering (DNAT to a listener that accepts
# and says nothing) or working (DNAT to real microsocks, dante, tinyproxy and squid proxies).
# Share of the entries: 88 % silent, 5 % refusing, 2 % never answering, 5 % live proxies, of
# which the SOCKS ones (microsocks: SOCKS 5; dante: SOCKS 4 and 5) are the truth of a socks
# run and the HTTP ones (tinyproxy, squid) are not proxies of that type. Two layouts:
#   spread  every entry on an address of its own (127.20-24.x.y)
#   farm    hundreds of ports on few addresses (127.30.0.a, --farm-ports ports each); the
#           class of an entry follows its address and port range
# Prints per layout: wall time of the CLI run and of the baseline, their ratio, the working
# proxies found against the truth (exact lines: host:port@SOCKS4 / @SOCKS5), lines found that
# are not in the truth, entries never tested (the CLI's tested count below the list), and the
# peak resident memory of the CLI and of the service.
#
#   bench/real_list.sh [--bin DIR] [--candidates 10000] [--layout spread|farm|both]
#                      [--farm-ports 250] [--type socks|http] [--sanity]
#
# DIR holds src/service/tollmarsh-service, src/cli/tollmarsh-cli and bench/tollmarsh-bench
# (default build/release). Exit status 0 when every run found exactly the truth and tested
# every entry (with --sanity that is all it checks); the speed target (ratio <= 1.0) is
# reported, not enforced, as the machine may be shared.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin="$here/../build/release"
candidates=10000
layouts="spread farm"
farm_ports=250
type=socks
sanity=0
args=("$@")

while [[ $# -gt 0 ]]; do
    case $1 in
    --bin) bin=$2; shift 2 ;;
    --candidates) candidates=$2; shift 2 ;;
    --layout) layouts=${2/both/spread farm}; shift 2 ;;
    --farm-ports) farm_ports=$2; shift 2 ;;
    --type) type=$2; shift 2 ;;
    --sanity) sanity=1; candidates=400; farm_ports=40; shift ;;
    -h | --help) sed -n '2,31p' "$0"; exit 0 ;;
    *) echo "real_list.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[[ $type == socks || $type == http ]] || { echo "real_list.sh: --type is socks or http" >&2; exit 2; }

if [[ -z ${TOLLMARSH_REAL_LIST_NETNS:-} ]]; then
    if [[ $(id -u) -ne 0 ]] || ! command -v iptables > /dev/null || ! unshare -n true 2> /dev/null; then
        echo "real_list.sh: needs root, iptables and network namespaces (unshare -n)" >&2
        exit 77
    fi
    exec env TOLLMARSH_REAL_LIST_NETNS=1 unshare -n -- "$0" "${args[@]}"
fi

# Inside the namespace: nothing here reaches the machine's own network.
ip link set lo up
ulimit -n "$(ulimit -Hn)"
source "$here/service_common.sh"
cli_bin="$bin/src/cli/tollmarsh-cli"
command -v "$cli_bin" squid iptables > /dev/null || { echo "real_list.sh: tollmarsh-cli, squid or iptables missing" >&2; exit 2; }
# The packet filter of this namespace alone; the legacy tables need no nftables kernel support.
ipt=iptables
command -v iptables-legacy > /dev/null && ipt=iptables-legacy

start_squid() {
    free_port 127.0.0.3
    cat > "$work/squid.conf" << EOF
http_port 127.0.0.3:$port
tcp_outgoing_address 127.0.0.8
acl clients src 127.0.0.0/8
http_access allow clients
http_access deny all
cache deny all
cache_mem 4 MB
access_log none
cache_log stdio:$work/squid-cache.log
coredump_dir $work
visible_hostname real-list
pid_filename none
shutdown_lifetime 0 seconds
EOF
    chmod 777 "$work"
    start_daemon squid 127.0.0.3 "$port" squid -N -f "$work/squid.conf"
}

start_service
judge="http://127.0.0.4:$service_port/livez"
start_silent
silent_port=$port
# Live proxies, each reached through many entries.
start_microsocks; socks5_only=$port
start_dante; socks_both=$port
start_tinyproxy; http_tiny=$port
start_squid; http_squid=$port

# The kinds of entry and their shares of a list, in per mille.
kinds=(silent refusing mute microsocks dante tinyproxy squid)
shares=(880 50 20 13 13 12 12)
target_of() {
    case $1 in
    mute) echo "127.0.0.3:$silent_port" ;;
    microsocks) echo "127.0.0.3:$socks5_only" ;;
    dante) echo "127.0.0.3:$socks_both" ;;
    tinyproxy) echo "127.0.0.3:$http_tiny" ;;
    squid) echo "127.0.0.3:$http_squid" ;;
    esac
}
# The truth of an entry of kind $1 at $2 for the run's type, one line a class.
truth_of() {
    case $type/$1 in
    socks/microsocks) echo "$2@SOCKS5" ;;
    socks/dante) printf '%s@SOCKS4\n%s@SOCKS5\n' "$2" "$2" ;;
    esac
}

# Entry counts of each kind for $candidates → counts[].
counts=()
rest=$candidates
for ((k = ${#kinds[@]} - 1; k > 0; k--)); do
    counts[k]=$((candidates * shares[k] / 1000))
    ((counts[k] == 0)) && counts[k]=1
    rest=$((rest - counts[k]))
done
counts[0]=$rest

# spread: kind k on 127.(20+k).x.y, one entry per address, port 1080; one rule per kind.
build_spread() {
    local k i n entry
    : > "$work/list.txt"; : > "$work/truth.txt"
    $ipt -t nat -F OUTPUT; $ipt -F OUTPUT
    for k in "${!kinds[@]}"; do
        n=${counts[k]}
        for ((i = 0; i < n; i++)); do
            entry="127.$((20 + k)).$((i / 250)).$((i % 250 + 1)):1080"
            echo "$entry" >> "$work/list.txt"
            truth_of "${kinds[k]}" "$entry" >> "$work/truth.txt"
        done
        case ${kinds[k]} in
        silent) $ipt -A OUTPUT -d "127.$((20 + k)).0.0/16" -j DROP ;;
        refusing) $ipt -A OUTPUT -p tcp -d "127.$((20 + k)).0.0/16" -j REJECT --reject-with tcp-reset ;;
        *) $ipt -t nat -A OUTPUT -p tcp -d "127.$((20 + k)).0.0/16" -j DNAT --to-destination "$(target_of "${kinds[k]}")" ;;
        esac
    done
}

# farm: the entries of each kind fill addresses 127.30.0.a, $farm_ports ports each from
# port 20000; an address may hold the end of one kind and the start of the next, each with
# a rule for its port range.
build_farm() {
    local k i n entry address first last
    : > "$work/list.txt"; : > "$work/truth.txt"
    $ipt -t nat -F OUTPUT; $ipt -F OUTPUT
    local slot=0
    for k in "${!kinds[@]}"; do
        n=${counts[k]}
        first=$slot
        for ((i = 0; i < n; i++, slot++)); do
            entry="127.30.$((slot / farm_ports / 250)).$((slot / farm_ports % 250 + 1)):$((20000 + slot % farm_ports))"
            echo "$entry" >> "$work/list.txt"
            truth_of "${kinds[k]}" "$entry" >> "$work/truth.txt"
        done
        last=$((slot - 1))
        # One rule per address the kind touches, for its port range there.
        local a
        for ((a = first / farm_ports; a <= last / farm_ports; a++)); do
            local lo=$((a == first / farm_ports ? first % farm_ports : 0))
            local hi=$((a == last / farm_ports ? last % farm_ports : farm_ports - 1))
            address="127.30.$((a / 250)).$((a % 250 + 1))"
            local ports="$((20000 + lo)):$((20000 + hi))"
            case ${kinds[k]} in
            silent) $ipt -A OUTPUT -p tcp -d "$address" --dport "$ports" -j DROP ;;
            refusing) $ipt -A OUTPUT -p tcp -d "$address" --dport "$ports" -j REJECT --reject-with tcp-reset ;;
            *) $ipt -t nat -A OUTPUT -p tcp -d "$address" --dport "$ports" -j DNAT --to-destination "$(target_of "${kinds[k]}")" ;;
            esac
        done
    done
}

# The baseline on $work/list.txt: two curl processes, 256 in flight each → $curl_seconds and
# $curl_good (entries that fetched the judge).
run_curl() {
    local scheme=socks5 k
    [[ $type == http ]] && scheme=http
    rm -f "$work"/curl-*.cfg "$work"/curl-*.out
    # One operation per entry ("next"): every option of a curl config file applies to the
    # operation it stands in.
    awk -v judge="$judge" -v scheme="$scheme" -v work="$work" '{
        file = work "/curl-" (NR % 2) ".cfg"
        if (started[file]++) print "next" > file
        printf "url = \"%s?p=%s\"\nproxy = \"%s://%s\"\noutput = \"/dev/null\"\n", judge, $1, scheme, $1 > file
        printf "connect-timeout = 5\nmax-time = 10\nwrite-out = \"%%{http_code} %%{url}\\n\"\n" > file
    }' "$work/list.txt"
    local start end pids=()
    start=$(date +%s.%N)
    for k in 0 1; do
        curl -s --parallel --parallel-immediate --parallel-max 256 -K "$work/curl-$k.cfg" \
            > "$work/curl-$k.out" 2> /dev/null &
        pids+=($!)
    done
    wait "${pids[@]}" || true
    end=$(date +%s.%N)
    curl_seconds=$(calc "$end - $start" 1)
    curl_good=$(cat "$work"/curl-*.out | awk '$1 == 200' | wc -l)
    [[ -n ${REAL_LIST_KEEP:-} ]] && cp "$work"/curl-* "$work/service.log" "$REAL_LIST_KEEP"/ 2>/dev/null || true
}

# The CLI at default settings on $work/list.txt → $cli_seconds, $cli_rss_mib, $cli_tested,
# $cli_exit; the good lines in $work/good.txt.
run_cli() {
    local start end
    rm -f "$work/good.txt" "$work/progress.json"
    start=$(date +%s.%N)
    # A program from before --json-progress (a "before" figure) runs without it.
    local progress=()
    "$cli_bin" --help | grep -q -- --json-progress && progress=(--json-progress)
    TOLLMARSH_MIRRORS="http://127.0.0.4:$service_port/tollmarsh.cfg" \
        "$cli_bin" -t "$type" -o "$work/good.txt" "${progress[@]}" "$work/list.txt" \
        2> "$work/progress.json" &
    local pid=$! peak=0 rss
    while kill -0 "$pid" 2> /dev/null; do
        rss=$(peak_rss_kib "$pid" 2> /dev/null || echo 0)
        ((${rss:-0} > peak)) && peak=$rss
        sleep 0.5
    done
    cli_exit=0
    wait "$pid" || cli_exit=$?
    end=$(date +%s.%N)
    cli_seconds=$(calc "$end - $start" 1)
    cli_rss_mib=$(calc "$peak / 1024" 1)
    cli_tested=$({ grep -o '"tested":[0-9]*' "$work/progress.json" || true; } | tail -1 | cut -d: -f2)
    [[ -n ${REAL_LIST_KEEP:-} ]] && cp "$work/service.log" "$work/progress.json" "$REAL_LIST_KEEP"/ 2> /dev/null || true
}

status=0
printf '%-7s %7s %9s %9s %6s %13s %6s %10s %8s %8s %6s\n' layout entries cli_s curl_s ratio \
    found/truth extra never_tested cli_MiB svc_MiB curl_ok
for layout in $layouts; do
    "build_$layout"
    # Dead and live entries mixed as in a real list, in the same order every run.
    shuf --random-source=<(yes) "$work/list.txt" > "$work/list.shuffled"
    mv "$work/list.shuffled" "$work/list.txt"
    await_ports 127.0.0.2
    run_curl
    await_ports 127.0.0.2
    run_cli
    sort -u "$work/truth.txt" > "$work/truth.sorted"
    tr -d '\r' < "$work/good.txt" | sort -u > "$work/good.sorted"
    found=$(comm -12 "$work/truth.sorted" "$work/good.sorted" | wc -l)
    truth=$(wc -l < "$work/truth.sorted")
    extra=$(comm -13 "$work/truth.sorted" "$work/good.sorted" | wc -l)
    entries=$(wc -l < "$work/list.txt")
    # Tested: the service's log holds a check of the entry that was tried (legs, no not_tried);
    # a refusal (503) or a check that never reached its proxy is not a test.
    sed -n '/"event":"check"/{/"not_tried"/d;/"legs":\[{/s/.*"proxy":"\([^"]*\)","port":\([0-9]*\).*/\1:\2/p}' \
        "$work/service.log" | sort -u > "$work/tested.sorted"
    never=$(sort -u "$work/list.txt" | comm -23 - "$work/tested.sorted" | wc -l)
    svc_mib=$(calc "$(peak_rss_kib "$service_pid") / 1024" 1)
    printf '%-7s %7d %9s %9s %6s %13s %6d %10d %8s %8s %6d\n' "$layout" "$entries" "$cli_seconds" \
        "$curl_seconds" "$(calc "$cli_seconds / $curl_seconds")" "$found/$truth" "$extra" "$never" \
        "$cli_rss_mib" "$svc_mib" "$curl_good"
    if ((found != truth || extra != 0 || never != 0 || cli_exit != 0)); then
        status=1
        echo "real_list.sh: $layout: the CLI ended with $cli_exit; missing and extra lines:" >&2
        comm -3 "$work/truth.sorted" "$work/good.sorted" | head -20 >&2
    fi
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
