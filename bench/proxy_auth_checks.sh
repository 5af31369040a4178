#!/usr/bin/env bash
# Whole checking runs of tollmarsh-cli through a corporate proxy (squid on loopback) that asks
# for no authentication, for Basic and for NTLM (each NT response verified against the
# password), at several worker counts, in one run against
# the same loopback checking service: checks per second through each, the ratio of each to the
# unauthenticated proxy, and from squid's access log the number of 407 answers and of client
# connections each run cost (every request's client address and port are logged).
#
#   bench/proxy_auth_checks.sh [--bin DIR] [--candidates 20000] [--workers "3 32"] [--rounds 3] [--sanity]
#
# DIR holds bench/tollmarsh-bench and src/cli/tollmarsh-cli (default build/release). The
# service is `tollmarsh-bench fake_service` on 127.0.0.1 under the name
# checker.tollmarsh.test, which only the proxies know (their hosts file), so every request of
# the program goes through them. Each figure is the best of --rounds runs, the proxies taking
# turns, so that a warm-up or a neighbour's load does not favour one of them. The counts are
# those of the last round. --sanity: 200 candidates, one round, and the speeds are only shown
# (too short a run to judge them).
# With dbus-daemon, gnome-keyring-daemon, secret-tool and dbus-monitor installed, "keyring" runs
# go through the Basic proxy with its password in a private keyring instead of the address, and
# the keyring searches of each run are counted.
# Exit status 0 when every run wrote exactly the good proxies, NTLM cost no more 407 answers than
# connections (and the run's one first probe), NTLM kept at least 0.8 of the unauthenticated
# rate, and each keyring run searched the keyring once.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin="$here/../build/release"
candidates=20000
workers="3 32"
rounds=3
sanity=0

while [[ $# -gt 0 ]]; do
    case $1 in
    --bin) bin=$2; shift 2 ;;
    --candidates) candidates=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --sanity) candidates=200; rounds=1; sanity=1; shift ;;
    -h | --help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "proxy_auth_checks.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

bench="$bin/bench/tollmarsh-bench"
cli="$bin/src/cli/tollmarsh-cli"
for tool in "$bench" "$cli" squid openssl /usr/lib/squid/basic_ncsa_auth /usr/bin/python3; do
    command -v "$tool" > /dev/null || { echo "proxy_auth_checks.sh: $tool not found" >&2; exit 2; }
done

export LC_ALL=C
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# The service, under the name only the proxies resolve.
work=$(mktemp -d "${TMPDIR:-/tmp}/tollmarsh-proxy-auth.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
name=checker.tollmarsh.test
: > "$work/service.txt"
"$bench" fake_service --max-seconds 3600 --name "$name" > "$work/service.txt" &
pids+=($!)
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/service.txt")
    [[ -n $port ]] && break
    sleep 0.05
done
[[ -n $port ]] || { echo "proxy_auth_checks.sh: the fake service did not start" >&2; exit 1; }

# A throw-away password that only ever goes through files and standard input.
password="Tm-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf '%s\n' "$password" > "$work/password.txt"
printf 'bench:%s\n' "$(openssl passwd -apr1 -stdin < "$work/password.txt")" > "$work/users.htpasswd"
rm -f "$work/password.txt"
chmod 644 "$work/users.htpasswd"
# NTLM through the tests' helper that verifies each NT response against the password, as a
# domain controller does (squid's own NTLM helper accepts any).
cp "$here/../tests/support/ntlm_verify_auth.py" "$work/ntlm_verify_auth.py"
printf '[{"user": "bench", "password": "%s"}]\n' "$password" > "$work/ntlm-users.json"
chmod 644 "$work/ntlm_verify_auth.py" "$work/ntlm-users.json"

listening() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }

# start_squid KIND → squid_port[KIND]; its folder is $work/KIND.
declare -A squid_port
start_squid() {
    local kind=$1 dir="$work/$1" p auth="" allow=""
    mkdir -p "$dir"
    chmod 777 "$dir"
    printf '127.0.0.1 %s\n' "$name" > "$dir/hosts"
    case $kind in
    basic) auth="auth_param basic program /usr/lib/squid/basic_ncsa_auth $work/users.htpasswd
auth_param basic children 8 startup=4 idle=2
auth_param basic realm tollmarsh-bench
acl bench_users proxy_auth REQUIRED" ; allow=" bench_users" ;;
    ntlm) auth="auth_param ntlm program /usr/bin/python3 $work/ntlm_verify_auth.py $work/ntlm-users.json v2
auth_param ntlm children 16 startup=8 idle=4
acl bench_users proxy_auth REQUIRED" ; allow=" bench_users" ;;
    esac
    for _ in 1 2 3 4 5; do
        p=$((20000 + RANDOM % 30000))
        listening "$p" && continue
        cat > "$dir/squid.conf" << CONF
http_port 127.0.0.1:$p
hosts_file $dir/hosts
logformat conns %ts.%03tu %>a:%>p %Ss/%03>Hs %un %rm %ru
access_log stdio:$dir/access.log conns
cache_log stdio:$dir/cache.log
coredump_dir $dir
$auth
acl bench_clients src 127.0.0.0/8
acl bench_targets dstdomain .tollmarsh.test
http_access allow bench_clients bench_targets$allow
http_access deny all
cache deny all
cache_mem 4 MB
visible_hostname tollmarsh-bench
pid_filename none
shutdown_lifetime 0 seconds
dns_nameservers 127.0.0.1
CONF
        squid -N -f "$dir/squid.conf" > "$dir/squid.out" 2>&1 &
        local pid=$!
        for _ in $(seq 200); do
            listening "$p" && break
            kill -0 "$pid" 2> /dev/null || break
            sleep 0.05
        done
        if listening "$p"; then
            pids+=("$pid")
            squid_port[$kind]=$p
            return 0
        fi
        kill "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    echo "proxy_auth_checks.sh: squid ($kind) did not start" >&2
    cat "$dir/cache.log" >&2 || true
    exit 1
}

kinds="none basic ntlm"
for kind in $kinds; do start_squid "$kind"; done

# A private session bus with a real keyring holding the Basic proxy's password: the "keyring"
# runs go through the Basic proxy with no password in its address, and dbus-monitor counts the
# keyring searches they make (one per run and proxy is the target, not one per request).
keyring_searches() { grep -c 'member=SearchItems' "$work/keyring/monitor.txt" 2> /dev/null || true; }
if command -v dbus-daemon gnome-keyring-daemon secret-tool dbus-monitor > /dev/null 2>&1; then
    mkdir -p "$work/keyring/data" "$work/keyring/run"
    chmod 700 "$work/keyring/run"
    bus="unix:path=$work/keyring/bus"
    keyring_env=(env "DBUS_SESSION_BUS_ADDRESS=$bus" "HOME=$work/keyring" "XDG_DATA_HOME=$work/keyring/data"
        "XDG_RUNTIME_DIR=$work/keyring/run")
    "${keyring_env[@]}" dbus-daemon --session --nofork --nopidfile --address="$bus" > /dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [[ -S $work/keyring/bus ]] && break; sleep 0.05; done
    printf 'bench-keyring' | "${keyring_env[@]}" gnome-keyring-daemon --foreground --unlock --components=secrets \
        > "$work/keyring/daemon.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        printf '%s' "$password" | "${keyring_env[@]}" secret-tool store --label='Tollmarsh proxy' \
            service tollmarsh-proxy host 127.0.0.1 port "${squid_port[basic]}" user bench 2> /dev/null && break
        sleep 0.2
    done
    "${keyring_env[@]}" dbus-monitor --session \
        "type='method_call',interface='org.freedesktop.Secret.Service',member='SearchItems'" \
        > "$work/keyring/monitor.txt" 2> /dev/null &
    pids+=($!)
    sleep 0.5
    kinds="$kinds keyring"
fi

awk -v n="$candidates" 'BEGIN {
    for (i = 0; i < n; i++)
        printf "10.%d.%d.%d:%d\r\n", int(i / 65536) % 256, int(i / 256) % 256, i % 256, 1000 + i % 50000
}' > "$work/candidates.txt"
good=$(awk -v n="$candidates" 'BEGIN { g = 0; for (i = 0; i < n; i++) if ((1000 + i % 50000) % 10 == 0) g++; print g }')
export TOLLMARSH_MIRRORS="http://$name:$port/tollmarsh.cfg"

calc() { awk "BEGIN { printf \"%.${2:-2}f\", ($1) }"; }
now() { date +%s.%N; }
log_lines() { if [[ -f $1 ]]; then wc -l < "$1"; else echo 0; fi; }

echo "proxy_auth_checks: candidates=$candidates good=$good"
printf '%8s %8s %10s %8s %10s %12s %10s\n' workers proxy checks_per_s "/none" requests connections answers_407
failed=0
for n in $workers; do
    declare -A best=() counts=()
    for ((round = 1; round <= rounds; round++)); do
        for kind in $kinds; do
            squid=$kind
            run_env=(env)
            if [[ $kind == keyring ]]; then
                squid=basic
                run_env=("${keyring_env[@]}")
                proxy="http://127.0.0.1:${squid_port[basic]}"
            elif [[ $kind == none ]]; then
                proxy="http://127.0.0.1:${squid_port[$kind]}"
            else
                proxy="http://bench:$(sed 's/%/%25/g; s/@/%40/g; s/:/%3A/g' <<< "$password")@127.0.0.1:${squid_port[$kind]}"
            fi
            log="$work/$squid/access.log"
            before=$(log_lines "$log")
            searches_before=$(keyring_searches)
            start=$(now)
            if ! "${run_env[@]}" http_proxy="$proxy" "$cli" -q --threads "$n" -o "$work/good.txt" \
                "$work/candidates.txt"; then
                # Only the keyring may miss its second (a machine under heavy load): say so, go on.
                [[ $kind == keyring ]] || exit 1
                echo "  MISSED: the keyring run failed" >&2
                failed=1
            fi
            seconds=$(calc "$(now) - $start" 3)
            if [[ $kind == keyring ]]; then
                sleep 0.2
                searches=$(($(keyring_searches) - searches_before))
                if ((searches != 1)); then
                    echo "  MISSED: $searches keyring searches in one run through one proxy" >&2
                    failed=1
                fi
            fi
            written=$(wc -l < "$work/good.txt")
            if [[ $written -ne $good ]]; then
                echo "proxy_auth_checks: $kind, $n workers wrote $written good lines, expected $good" >&2
                failed=1
            fi
            if [[ -z ${best[$kind]:-} || $(calc "$seconds < ${best[$kind]}" 0) == 1 ]]; then
                best[$kind]=$seconds
            fi
            # squid logs a request a moment after answering it.
            expected=$((before + candidates + 1))
            for _ in $(seq 100); do
                (($(log_lines "$log") >= expected)) && break
                sleep 0.05
            done
            sleep 0.3
            tail -n +"$((before + 1))" "$log" > "$work/run.log"
            requests=$(grep -c '/200 ' "$work/run.log" || true)
            connections=$(awk '{ print $2 }' "$work/run.log" | sort -u | wc -l)
            denied=$(grep -c 'TCP_DENIED/407' "$work/run.log" || true)
            counts[$kind]="$requests $connections $denied"
            [[ $kind == keyring ]] && counts[$kind]+=" $searches"
        done
    done
    declare -A rate=()
    for kind in $kinds; do
        read -r requests connections denied searches <<< "${counts[$kind]}"
        rate[$kind]=$(calc "$candidates / ${best[$kind]}" 0)
        printf '%8d %8s %10d %8s %10d %12d %10d%s\n' "$n" "$kind" "${rate[$kind]}" \
            "$(calc "${rate[$kind]} / ${rate[none]}" 2)" "$requests" "$connections" "$denied" \
            "${searches:+   keyring searches: $searches}"
        if [[ $kind == ntlm ]] && ((denied > connections + 1)); then
            echo "  MISSED: more 407 answers than connections (and the one first probe)"
            failed=1
        fi
    done
    if ((!sanity)) && [[ $(calc "${rate[ntlm]} >= 0.8 * ${rate[none]}" 0) != 1 ]]; then
        echo "  MISSED: NTLM below 0.8 of the unauthenticated rate at $n workers"
        failed=1
    fi
done
grep -qF "$password" "$work"/*/access.log "$work"/*/cache.log && { echo "  the password reached a log" >&2; failed=1; }
exit $failed
