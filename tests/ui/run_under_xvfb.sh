#!/usr/bin/env bash
# Runs a command on a private X server without a window manager, with Qt on the xcb platform.
# Exits 77 (skipped) when xvfb-run is not installed.
set -euo pipefail
if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "xvfb-run is not installed: skipped"
    exit 77
fi
# Under AddressSanitizer, strict string checks take libxkbcommon-x11's strndup of a name that is
# not NUL-terminated (legal: strndup stops at its length) for an overflow.
if [[ -n ${ASAN_OPTIONS:-} ]]; then
    export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" env QT_QPA_PLATFORM=xcb "$@"
