# Sourced by the benchmark scripts: a work folder and `tollmarsh-bench fake_service` on
# 127.0.0.1, both removed when the script exits.
#   bench=... ; source bench/fake_service.sh; start_fake_service NAME SECONDS  → sets $work, $port
work=""
service_pid=""
cleanup_fake_service() {
    if [[ -n $service_pid ]]; then
        kill "$service_pid" 2> /dev/null || true
        wait "$service_pid" 2> /dev/null || true
    fi
    [[ -n $work ]] && rm -rf "$work"
}
trap cleanup_fake_service EXIT

start_fake_service() {
    local name=$1 seconds=$2
    work=$(mktemp -d "${TMPDIR:-/tmp}/tollmarsh-$name.XXXXXX")
    # The service ends by itself after $seconds in any case.
    "$bench" fake_service --max-seconds "$seconds" > "$work/service.txt" &
    service_pid=$!
    port=""
    for _ in $(seq 100); do
        port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/service.txt")
        [[ -n $port ]] && return 0
        sleep 0.05
    done
    echo "$name: the fake service did not start" >&2
    exit 1
}
