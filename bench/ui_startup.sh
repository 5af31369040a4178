#!/usr/bin/env bash
# Start-up of the window program, from starting the process until its window is shown with the
# configuration loaded from a loopback mirror, against a bare Qt window program built in the same
# tree. Both are started in turns, several times, on a private Xvfb display by
# `tollmarsh-bench ui_startup`, which prints every time, the medians and their ratio.
#
#   bench/ui_startup.sh [--bin DIR] [--runs 10]
#
# DIR holds bench/tollmarsh-bench, bench/tollmarsh-bare-window and src/ui/tollmarsh (default
# build/release). The mirror is `tollmarsh-bench fake_service` on 127.0.0.1.
# Exit status 0 when the window program's median is at most 1.5 times the bare window's.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin="$here/../build/release"
runs=10

while [[ $# -gt 0 ]]; do
    case $1 in
    --bin) bin=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h | --help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "ui_startup.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

bench="$bin/bench/tollmarsh-bench"
bare="$bin/bench/tollmarsh-bare-window"
tollmarsh="$bin/src/ui/tollmarsh"
for tool in "$bench" "$bare" "$tollmarsh" xvfb-run; do
    command -v "$tool" > /dev/null || { echo "ui_startup.sh: $tool not found" >&2; exit 2; }
done

# The mirror is reached directly, as every loopback address is.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

source "$here/fake_service.sh"
start_fake_service ui-startup 900
export TOLLMARSH_MIRRORS="http://127.0.0.1:$port/tollmarsh.cfg"

xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" env QT_QPA_PLATFORM=xcb \
    "$bench" ui_startup --tollmarsh "$tollmarsh" --bare "$bare" --runs "$runs"
