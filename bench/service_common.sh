# shellcheck shell=bash disable=SC2034,SC2154
# Sourced by the checking service's benchmark scripts: a work folder, daemons started on
# loopback addresses of their own (the service listens on 127.0.0.4 and checks from
# 127.0.0.2, proxies and dead targets sit on 127.0.0.3; tinyproxy, microsocks and dante
# connect out from 127.0.0.5, .6 and .7), all stopped and removed when the script exits.
#   bin=DIR; source bench/service_common.sh
#   start_service [OPTIONS...]   → $service_port, $service_pid
#   start_tinyproxy / start_microsocks / start_dante / start_silent  → $port (each its own)
#   await_ports ADDRESS          waits until ADDRESS has room for a run's outgoing connections
work=$(mktemp -d "${TMPDIR:-/tmp}/tollmarsh-service-bench.XXXXXX")
daemon_pids=()
cleanup_daemons() {
    local pid
    for pid in "${daemon_pids[@]}"; do
        kill -TERM -- "-$pid" 2> /dev/null || kill -TERM "$pid" 2> /dev/null || true
    done
    for pid in "${daemon_pids[@]}"; do
        wait "$pid" 2> /dev/null || true
    done
    rm -rf "$work"
}
trap cleanup_daemons EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

service_bin="$bin/src/service/tollmarsh-service"
bench_bin="$bin/bench/tollmarsh-bench"
for tool in "$service_bin" "$bench_bin" curl tinyproxy microsocks danted; do
    command -v "$tool" > /dev/null || { echo "${0##*/}: $tool not found" >&2; exit 2; }
done

# Everything here talks to loopback directly.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export LC_ALL=C

accepts() { (exec 3<> "/dev/tcp/$1/$2") 2> /dev/null; }

# A port on $1 where nothing listens now → $port. Below the system's range of ephemeral ports,
# so that no connection's own end (the proxies' outgoing ones, lingering in TIME_WAIT) holds it.
free_port() {
    local lowest
    read -r lowest _ < /proc/sys/net/ipv4/ip_local_port_range
    for _ in $(seq 50); do
        port=$((10000 + RANDOM % (lowest > 12000 ? lowest - 10000 : 2000)))
        accepts "$1" "$port" || return 0
    done
    echo "${0##*/}: no free port on $1" >&2
    exit 1
}

# start_daemon NAME ADDRESS PORT COMMAND... — runs COMMAND in its own process group (so that
# its helpers stop with it), its output in $work/NAME.log, and waits until ADDRESS:PORT accepts.
# Starts a daemon in a process group of its own, its output in $work/NAME.log → $daemon_pid.
launch_daemon() {
    local name=$1
    shift
    setsid "$@" > "$work/$name.log" 2>&1 < /dev/null &
    daemon_pid=$!
    daemon_pids+=("$daemon_pid")
}

# Waits until the daemon NAME with process PID accepts on ADDRESS:PORT; ends the script with
# its log when it died or did not start in time.
await_daemon() {
    local name=$1 address=$2 port=$3 pid=$4
    for _ in $(seq 200); do
        accepts "$address" "$port" && return 0
        kill -0 "$pid" 2> /dev/null || break
        sleep 0.05
    done
    echo "${0##*/}: $name did not start; its log:" >&2
    cat "$work/$name.log" >&2
    exit 1
}

start_daemon() {
    local name=$1 address=$2 port=$3
    shift 3
    launch_daemon "$name" "$@"
    await_daemon "$name" "$address" "$port" "$daemon_pid"
}

start_service() {
    free_port 127.0.0.4
    service_port=$port
    start_daemon service 127.0.0.4 "$service_port" "$service_bin" --listen "127.0.0.4:$service_port" \
        --egress 127.0.0.2 --allow-private "$@"
    service_pid=${daemon_pids[-1]}
    # Checks are answered once the judge passed its first self-test.
    for _ in $(seq 100); do
        curl -fs -o /dev/null "http://127.0.0.4:$service_port/readyz" && return 0
        sleep 0.1
    done
    echo "${0##*/}: the service did not become ready" >&2
    exit 1
}

start_tinyproxy() {
    free_port 127.0.0.3
    printf 'Port %s\nListen 127.0.0.3\nBind 127.0.0.5\nTimeout 30\nMaxClients 4096\nAllow 127.0.0.0/8\nLogLevel Critical\n' \
        "$port" > "$work/tinyproxy.conf"
    start_daemon tinyproxy 127.0.0.3 "$port" tinyproxy -d -c "$work/tinyproxy.conf"
}

start_microsocks() {
    free_port 127.0.0.3
    start_daemon microsocks 127.0.0.3 "$port" microsocks -i 127.0.0.3 -p "$port" -b 127.0.0.6
}

start_dante() {
    local privileges=""
    free_port 127.0.0.3
    [[ $(id -u) -eq 0 ]] && privileges=$'user.privileged: root\nuser.unprivileged: nobody\n'
    cat > "$work/danted.conf" << EOF
logoutput: $work/danted-own.log
internal: 127.0.0.3 port = $port
external: 127.0.0.7
clientmethod: none
socksmethod: none
$privileges
client pass {
    from: 127.0.0.0/8 to: 0.0.0.0/0
}
socks pass {
    from: 127.0.0.0/8 to: 127.0.0.0/8
    protocol: tcp
}
socks block {
    from: 0.0.0.0/0 to: 0.0.0.0/0
}
EOF
    start_daemon dante 127.0.0.3 "$port" danted -f "$work/danted.conf"
}

start_silent() {
    setsid "$bench_bin" silent_listener --address 127.0.0.3 --max-seconds 900 > "$work/silent.log" 2>&1 < /dev/null &
    daemon_pids+=("$!")
    port=""
    for _ in $(seq 100); do
        port=$(sed -n 's/^listening 127\.0\.0\.3:\([0-9]*\)$/\1/p' "$work/silent.log")
        [[ -n $port ]] && return 0
        sleep 0.05
    done
    echo "${0##*/}: the silent listener did not start" >&2
    exit 1
}

# A proxy binds its outgoing connections to its exit address before connecting, so each one
# takes a port of the system's ephemeral range on that address until it has left TIME_WAIT, a
# minute after it closed; a run that finds too few left sees its legs fail for want of a
# port. Waits (at most 70 s) until fewer than ${2:-12000} connections from $1 linger.
await_ports() {
    local lingering
    for _ in $(seq 140); do
        lingering=$(ss -Htan state time-wait src "$1" | wc -l)
        ((lingering < ${2:-12000})) && return 0
        sleep 0.5
    done
    echo "${0##*/}: $lingering connections from $1 still in TIME_WAIT" >&2
}

# The CPU seconds (user + system) a process has used so far.
cpu_seconds() {
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"
}

# The CPU ticks (user + system, with those of reaped children) of every process in process
# group $1 so far; a daemon started here leads a group of its own, its helpers in it.
group_cpu_ticks() {
    # A process that ends meanwhile leaves a file cat cannot read: not a failure here.
    { cat /proc/[0-9]*/stat 2> /dev/null || true; } | awk -v group="$1" '
        { sub(/^.*\) /, ""); if ($3 == group) ticks += $12 + $13 + $14 + $15 }
        END { print ticks + 0 }'
}

# The CPU ticks (user + system) of this shell's reaped children so far → $child_ticks (call it
# in this shell, not in $(...), whose children are its own).
children_cpu_ticks() {
    local own children
    times > "$work/times"
    { read -r own; read -r children; } < "$work/times"
    child_ticks=$(awk -v hz="$(getconf CLK_TCK)" -v t="$children" 'BEGIN {
        split(t, part, " "); s = 0
        for (i = 1; i <= 2; i++) { m = part[i]; sub(/m.*/, "", m); x = part[i]; sub(/^[0-9]*m/, "", x); sub(/s$/, "", x); s += m * 60 + x }
        printf "%d", s * hz + 0.5 }')
}

# Peak resident memory of a process so far, in KiB.
peak_rss_kib() {
    awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"
}

calc() { awk "BEGIN { printf \"%.${2:-2}f\", ($1) }"; }
figure() { sed -n "s/.*\<$1=\([0-9.]*\).*/\1/p" <<< "$2"; }
