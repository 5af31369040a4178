#!/usr/bin/env bash
# Peak memory of tollmarsh-cli against servers that send far more than any real answer, next
# to a normal run measured in the same script with the same server:
#   normal      a valid configuration, checking answers of one page
#   huge-cfg    the first mirror streams a configuration of --cfg-mb megabytes (a valid
#               start, then name = value lines without end and no end line), the second
#               mirror is valid
#   huge-answer every checking answer is --answer-mb megabytes, its markers at the start
# Each run checks --workers candidates with as many workers. Peak RSS from GNU time (kB).
#
#   bench/bounded_memory.sh [--cli PATH] [--cfg-mb 300] [--answer-mb 60] [--workers 4]
#
# PATH defaults to build/release/src/cli/tollmarsh-cli. The server is a small Python
# script on 127.0.0.1 that stops sending when the client hangs up.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cli="$here/../build/release/src/cli/tollmarsh-cli"
cfg_mb=300
answer_mb=60
workers=4
while [[ $# -gt 0 ]]; do
    case $1 in
    --cli) cli=$2; shift 2 ;;
    --cfg-mb) cfg_mb=$2; shift 2 ;;
    --answer-mb) answer_mb=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    -h | --help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "bounded_memory.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
for tool in "$cli" python3 /usr/bin/time; do
    command -v "$tool" > /dev/null || { echo "bounded_memory.sh: $tool not found" >&2; exit 2; }
done
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

work=$(mktemp -d "${TMPDIR:-/tmp}/tollmarsh-memory.XXXXXX")
server_pid=""
cleanup() {
    [[ -n $server_pid ]] && { kill "$server_pid" 2> /dev/null || true; wait "$server_pid" 2> /dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/server.py" << 'PY'
import http.server, sys, threading
mode = {"answer": "normal"}
cfg_bytes, answer_bytes, state = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *args): pass
    def stream(self, head, total):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        block = (b"name = a value that goes on and on\r\n" * 2000)
        sent = 0
        try:
            self.wfile.write(head); sent += len(head)
            while sent < total:
                self.wfile.write(block); sent += len(block)
        except (BrokenPipeError, ConnectionResetError):
            pass
    def do_GET(self):
        port = self.server.server_address[1]
        valid = ("Tollmarsh\r\n[2.2]\r\nsocks-0 = http://127.0.0.1:%d/check\r\n[end]\r\n" % port).encode()
        page = b"<p>Brannoch: testing proxy</p><p>Brannoch: This is SOCKS5 proxy</p>\r\n"
        if self.path == "/valid.cfg":
            self.stream(valid, 0)
        elif self.path == "/huge.cfg":
            self.stream(valid[: valid.index(b"[end]")], cfg_bytes)
        elif self.path.startswith("/check"):
            huge = open(state).read().strip() == "huge"
            self.stream(page, answer_bytes if huge else 0)
        else:
            self.send_error(404)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY

echo normal > "$work/answers"
python3 "$work/server.py" $((cfg_mb * 1024 * 1024)) $((answer_mb * 1024 * 1024)) "$work/answers" > "$work/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
port=$(cat "$work/port")
base="http://127.0.0.1:$port"

for ((i = 1; i <= workers; i++)); do printf '10.0.0.%d:1080\r\n' "$i"; done > "$work/list.txt"

measure() {
    local name=$1 mirrors=$2 answers=$3
    echo "$answers" > "$work/answers"
    local start end rc=0
    start=$(date +%s.%N)
    TOLLMARSH_MIRRORS=$mirrors /usr/bin/time -q -f '%M' -o "$work/peak" \
        "$cli" -q --threads "$workers" -o "$work/good.txt" "$work/list.txt" 2> "$work/err" || rc=$?
    end=$(date +%s.%N)
    printf '%-12s exit %d  good %d  peak %8d kB  %6.2f s\n' "$name" "$rc" \
        "$(grep -c SOCKS5 "$work/good.txt" 2> /dev/null || true)" "$(cat "$work/peak")" \
        "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
}

echo "tollmarsh-cli: $cli; configuration $cfg_mb MB, answers $answer_mb MB, $workers workers"
measure normal "$base/valid.cfg" normal
measure huge-cfg "$base/huge.cfg $base/valid.cfg" normal
measure huge-answer "$base/valid.cfg" huge
