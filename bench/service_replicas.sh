#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Checks a second through three instances of the service sharing a judge key behind haproxy
# (TCP, round robin, /readyz checks; balancer on 127.0.0.20, instances on 127.0.0.21-23)
# against one instance alone, in the same run, on a live loopback microsocks (type socks5):
# the best of three alternated runs each, N checks in flight. Three instances can reach three
# times one only when each has cores of its own: on a machine with fewer than six cores
# (three instances, the balancer, the proxy and the load generator share them) the ratio is
# shown, not judged.
#   bench/service_replicas.sh [--bin DIR] [--checks 3000] [--parallel 64] [--sanity]
# DIR holds src/service/tollmarsh-service and bench/tollmarsh-bench (default build/release).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin="$here/../build/release"
checks=3000
n=64
while [[ $# -gt 0 ]]; do
    case $1 in
    --bin) bin=$2; shift 2 ;;
    --checks) checks=$2; shift 2 ;;
    --parallel) n=$2; shift 2 ;;
    --sanity) checks=60; n=8; shift ;;
    -h | --help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "service_replicas.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
command -v haproxy > /dev/null || { echo "service_replicas.sh: haproxy not found" >&2; exit 2; }
ulimit -n "$(ulimit -Hn)"
source "$here/service_common.sh"

start_microsocks
proxy_port=$port
start_service
single_port=$service_port

head -c 48 /dev/urandom > "$work/judge.key"
chmod 600 "$work/judge.key"
free_port 127.0.0.20
http=$port
free_port 127.0.0.20
judge=$port
members=(127.0.0.21 127.0.0.22 127.0.0.23)
for at in "${members[@]}"; do
    start_daemon "member-$at" "$at" "$http" "$service_bin" --listen "$at:$http" --judge-listen "$at:$judge" \
        --public-url "http://127.0.0.20:$http" --egress 127.0.0.2 --allow-private \
        --judge-key-file "$work/judge.key" --instance "$at"
done
{
    printf 'global\n  maxconn 4000\ndefaults\n  mode tcp\n  timeout connect 2s\n  timeout client 60s\n'
    printf '  timeout server 60s\n  retries 3\n  option redispatch\n  balance roundrobin\n'
    printf '  option httpchk GET /readyz\n  default-server check inter 500ms fall 2 rise 1 port %s\n' "$http"
    for entry in "main $http" "judge $judge"; do
        read -r name p <<< "$entry"
        printf 'frontend %s\n  bind 127.0.0.20:%s\n  default_backend %s_members\nbackend %s_members\n' \
            "$name" "$p" "$name" "$name"
        for at in "${members[@]}"; do printf '  server m%s %s:%s\n' "${at##*.}" "$at" "$p"; done
    done
} > "$work/haproxy.cfg"
start_daemon haproxy 127.0.0.20 "$http" haproxy -db -f "$work/haproxy.cfg"
for _ in $(seq 200); do
    ok=0
    for at in "${members[@]}"; do
        curl -fs "http://$at:$http/metrics" | grep -q '^tollmarsh_public_path_ok{instance="[^"]*"} 1$' && ok=$((ok + 1))
    done
    ((ok == 3)) && break
    sleep 0.1
done
((ok == 3)) || { echo "service_replicas.sh: the instances behind the balancer did not come up" >&2; exit 1; }

class="Brannoch: This is SOCKS5 proxy"
best_single=0
best_balanced=0
failed=0
for round in 0 1 2 3; do
    order="single balanced"
    ((round % 2)) && order="balanced single"
    for target in $order; do
        base="http://127.0.0.4:$single_port"
        [[ $target == balanced ]] && base="http://127.0.0.20:$http"
        for ((i = 0; i < checks; i++)); do
            echo "$base/check/socks5?proxy=127.0.0.3&port=$proxy_port&timeout=20"
        done > "$work/urls.txt"
        await_ports 127.0.0.6
        result=$("$bench_bin" check_load --urls "$work/urls.txt" --parallel "$n" --class-marker "$class") || true
        ((round == 0)) && continue
        [[ $(figure classed "$result") -eq $checks ]] || { echo "  FAIL ($target): $result"; failed=1; }
        rate=$(figure per_s "$result")
        if [[ $target == single ]]; then
            [[ $(calc "$rate > $best_single" 0) -eq 1 ]] && best_single=$rate
        else
            [[ $(calc "$rate > $best_balanced" 0) -eq 1 ]] && best_balanced=$rate
        fi
    done
done
ratio=$(calc "$best_balanced / $best_single")
echo "service_replicas: checks=$checks N=$n nproc=$(nproc) one=${best_single}/s three_behind_haproxy=${best_balanced}/s ratio=$ratio"
((failed)) && exit 1
if (($(nproc) < 6)); then
    echo "  (fewer than six cores: the three instances share them with the balancer, the proxy and the load; not judged)"
    exit 0
fi
[[ $(calc "$ratio >= 2.5" 0) -eq 1 ]] || { echo "  MISSED: three instances below 2.5 times one"; exit 1; }
echo PASS
