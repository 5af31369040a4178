#!/usr/bin/env bash
# The input path (conversion + proxy input stream) against ripgrep, GNU grep and lynx on
# corpora generated in this run, its time per byte on single-line sources of two sizes, and
# its peak memory on a large source. Every figure and ratio is measured here, in one run.
#
#   bench/input_path.sh [--bench BIN] [--cli BIN] [--size 100M] [--noisy-size 50M]
#                       [--memory-size 1G] [--scale 4M:64M] [--tabs 1M:16M] [--repeat 3]
#                       [--no-memory]
#
# --bench defaults to build/release/bench/tollmarsh-bench, --cli to
# build/release/src/cli/tollmarsh-cli (cmake --preset release). The plain-text list and a list
# where proxies are rare (server logs, forum text, URLs, versions; --noisy-size) are each run
# through the whole `tollmarsh-cli --extract-only` path, which is compared with `rg -o`, and
# through the benchmark's in-process path. Times are CPU seconds (user + system) of each
# program to the microsecond (`tollmarsh-bench time`), the best of --repeat runs: the machine
# may be shared, and wall time would measure the other users too; wall times are printed
# beside them.
# Exit status 0 when every target is met and every count checks out, 1 otherwise.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench="$here/../build/release/bench/tollmarsh-bench"
cli="$here/../build/release/src/cli/tollmarsh-cli"
size=100M
noisy_size=50M
memory_size=1G
scale=4M:64M
tabs=1M:16M
repeat=3
memory=1

while [[ $# -gt 0 ]]; do
    case $1 in
    --bench) bench=$2; shift 2 ;;
    --cli) cli=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --noisy-size) noisy_size=$2; shift 2 ;;
    --memory-size) memory_size=$2; shift 2 ;;
    --scale) scale=$2; shift 2 ;;
    --tabs) tabs=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --no-memory) memory=0; shift ;;
    -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "input_path.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

for tool in "$bench" "$cli" rg grep lynx; do
    command -v "$tool" > /dev/null || { echo "input_path.sh: $tool not found" >&2; exit 2; }
done

# 8-bit text, no locale work: the same conditions for every program.
export LC_ALL=C
# One address, blanks or a tab, one port. The tab inside the brackets is a real tab byte.
regex=$'([0-9]{1,3}\\.){3}[0-9]{1,3}[: \t]+[0-9]{1,5}'

work=$(mktemp -d "${TMPDIR:-/tmp}/tollmarsh-input-path.XXXXXX")
trap 'rm -rf "$work"' EXIT
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if ((free_kib < 4 * 1024 * 1024)); then
    echo "input_path.sh: less than 4 GB free in $work" >&2
    exit 2
fi

failed=0
miss() { echo "  MISSED: $*"; failed=1; }

# calc EXPR [DECIMALS]: awk arithmetic; a comparison gives 1 or 0.
calc() { awk "BEGIN { printf \"%.${2:-2}f\", ($1) }"; }

# gen KIND FILE ARGS...: generates a corpus; sets C_BYTES, C_PROXIES, C_ROWS, C_TABS.
gen() {
    local kind=$1 file=$2 line
    shift 2
    line=$("$bench" gen_corpus --kind "$kind" --out "$file" "$@")
    C_BYTES=$(sed -n 's/.* bytes=\([0-9]*\).*/\1/p' <<< "$line")
    C_PROXIES=$(sed -n 's/.* proxies=\([0-9]*\).*/\1/p' <<< "$line")
    C_ROWS=$(sed -n 's/.* rows=\([0-9]*\).*/\1/p' <<< "$line")
    C_TABS=$(sed -n 's/.* tabs=\([0-9]*\).*/\1/p' <<< "$line")
}

# measure MODE CMD...: the best of $repeat runs by CPU time, measured from outside like any
# other program. MODE "count" counts the lines the command writes, "keep" keeps its output in
# $work/out. Sets M_CPU, M_WALL (each the best of the runs), M_RSS (KiB), M_LINES.
measure() {
    local mode=$1 i wall user system rss cpu lines=0
    shift
    M_CPU="" M_WALL=""
    for ((i = 0; i < repeat; i++)); do
        if [[ $mode == count ]]; then
            # grep and rg exit with 1 when nothing matches; that is a result, not a failure.
            lines=$({ "$bench" time -o "$work/time" -- "$@" || true; } | wc -l)
        else
            "$bench" time -o "$work/time" -- "$@" > "$work/out"
        fi
        read -r wall user system rss < <(tail -n 1 "$work/time")
        cpu=$(calc "$user + $system" 6)
        if [[ -z $M_CPU ]] || (($(calc "$cpu < $M_CPU" 0))); then
            M_CPU=$cpu M_RSS=$rss M_LINES=$lines
        fi
        # The best wall time on its own: a run's wall time also holds the disk's write-back and
        # whatever else ran, which the run with the least CPU time need not have been spared.
        if [[ -z $M_WALL ]] || (($(calc "$wall < $M_WALL" 0))); then M_WALL=$wall; fi
    done
    # A run too short to measure still gets a finite rate.
    if (($(calc "$M_CPU < 0.001" 0))); then M_CPU=0.001; fi
}

result() { sed -n "s/^RESULT.* $1=\([0-9.]*\).*/\1/p" "$work/out"; }

row() { # row NAME BYTES: prints the last measurement
    printf '  %-28s %8.3f s cpu %8.3f s wall %9.1f MB/s cpu %9.1f MB/s wall  %s\n' "$1" "$M_CPU" "$M_WALL" \
        "$(calc "$2 / 1e6 / $M_CPU" 1)" "$(calc "$2 / 1e6 / ($M_WALL > 0 ? $M_WALL : 0.01)" 1)" "$3"
}

echo "== Corpora (generated in $work)"
gen plain "$work/list.txt" --size "$size"
plain_bytes=$C_BYTES plain_proxies=$C_PROXIES
gen html "$work/page.html" --size "$size"
html_bytes=$C_BYTES html_proxies=$C_PROXIES html_rows=$C_ROWS
gen noisy "$work/noisy.txt" --size "$noisy_size"
noisy_bytes=$C_BYTES noisy_proxies=$C_PROXIES noisy_lines=$(($(wc -l < "$work/noisy.txt")))
echo "  plain text: $plain_bytes bytes, $plain_proxies proxies in recognised forms"
echo "  HTML:       $html_bytes bytes, $html_rows table rows"
echo "  noisy text: $noisy_bytes bytes, $noisy_lines lines, $noisy_proxies proxies in recognised forms"

echo
echo "== Start-up: tollmarsh-cli --version (in every whole-path figure below)"
measure count "$cli" --version
startup_cpu=$M_CPU
printf '  %.4f s cpu\n' "$startup_cpu"

# whole_path NAME FILE BYTES PROXIES: the whole `tollmarsh-cli --extract-only` path against
# `rg -o` on FILE; sets W_RATIO.
whole_path() {
    local name=$1 file=$2 bytes=$3 proxies=$4 ours_cpu ours_wall found
    measure keep "$cli" --extract-only -o "$work/extracted.txt" "$file"
    ours_cpu=$M_CPU ours_wall=$M_WALL
    found=$(($(wc -l < "$work/extracted.txt")))
    rm -f "$work/extracted.txt"
    row "tollmarsh-cli --extract-only" "$bytes" "$found proxy lines"
    [[ $found == "$proxies" ]] || miss "$name: --extract-only wrote $found proxies, the corpus holds $proxies"
    measure count rg -o "$regex" "$file"
    row "rg -o" "$bytes" "$M_LINES matches"
    W_RATIO=$(calc "$M_CPU / $ours_cpu")
    echo "  throughput ratio, whole path / rg: $W_RATIO x cpu ($(calc "$M_WALL / $ours_wall") x wall)  target >= 1.0"
    (($(calc "$W_RATIO >= 1.0" 0))) || miss "$name: whole path at $W_RATIO x ripgrep's throughput"
}

echo
echo "== Plain text: $(basename "$work/list.txt")"
measure keep "$bench" input_path "$work/list.txt"
ours_cpu=$M_CPU ours_wall=$M_WALL ours_proxies=$(result proxies)
row "tollmarsh input path" "$plain_bytes" "$ours_proxies proxy lines"
[[ $ours_proxies == "$plain_proxies" ]] || miss "input path gave $ours_proxies proxies, the corpus holds $plain_proxies"
measure count rg -o "$regex" "$work/list.txt"
rg_cpu=$M_CPU rg_wall=$M_WALL
row "rg -o" "$plain_bytes" "$M_LINES matches"
measure count grep -oE "$regex" "$work/list.txt"
grep_cpu=$M_CPU grep_wall=$M_WALL
row "grep -oE (LC_ALL=C)" "$plain_bytes" "$M_LINES matches"
plain_vs_rg=$(calc "$rg_cpu / $ours_cpu")
plain_vs_grep=$(calc "$grep_cpu / $ours_cpu")
echo "  throughput ratio, ours / rg:   $plain_vs_rg x cpu ($(calc "$rg_wall / $ours_wall") x wall)  target >= 1.0"
echo "  throughput ratio, ours / grep: $plain_vs_grep x cpu ($(calc "$grep_wall / $ours_wall") x wall)"
(($(calc "$plain_vs_rg >= 1.0" 0))) || miss "plain text at $plain_vs_rg x ripgrep's throughput"

echo "  -- the whole path"
whole_path "plain text" "$work/list.txt" "$plain_bytes" "$plain_proxies"

echo
echo "== Lists where proxies are rare: $(basename "$work/noisy.txt")"
whole_path "noisy text" "$work/noisy.txt" "$noisy_bytes" "$noisy_proxies"
noisy_vs_rg=$W_RATIO
noisy_rg_cpu=$M_CPU
"$bench" input_path --repeat "$repeat" "$work/noisy.txt" > "$work/out"
noisy_inner=$(result cpu)
[[ $(result proxies) == "$noisy_proxies" ]] || miss "noisy text: input path gave $(result proxies) proxies"
printf '  in-process path (own clock, no start-up): %.3f s cpu, %s x rg\n' "$noisy_inner" \
    "$(calc "$noisy_rg_cpu / $noisy_inner")"
measure count grep -oE "$regex" "$work/noisy.txt"
row "grep -oE (LC_ALL=C)" "$noisy_bytes" "$M_LINES matches"

echo
echo "== HTML: $(basename "$work/page.html")"
measure keep "$bench" input_path "$work/page.html"
html_cpu=$M_CPU html_wall=$M_WALL html_found=$(result proxies)
row "tollmarsh input path" "$html_bytes" "$html_found proxy lines"
measure count lynx -dump -force_html "$work/page.html"
lynx_cpu=$M_CPU lynx_wall=$M_WALL
row "lynx -dump -force_html" "$html_bytes" "$M_LINES lines of text"
measure count rg -o "$regex" "$work/page.html"
row "rg -o (for reference)" "$html_bytes" "$M_LINES matches"
html_vs_lynx=$(calc "$lynx_cpu / $html_cpu")
echo "  throughput ratio, ours / lynx: $html_vs_lynx x cpu ($(calc "$lynx_wall / $html_wall") x wall)  target >= 25"
echo "  proxies found: $html_found of $html_rows table rows"
(($(calc "$html_vs_lynx >= 25" 0))) || miss "HTML at $html_vs_lynx x lynx's throughput"
[[ $html_found == "$html_rows" ]] || miss "HTML gave $html_found proxies for $html_rows table rows"

# Time per byte of the larger source over that of the smaller, from the benchmark's own CPU
# clock (finer than 10 ms). Every run is a fresh process, as in a real run: a repeat inside one
# process would find the heap of the run before already mapped.
echo
echo "== Scaling: time per byte, larger / smaller (target <= 1.3)"
best_internal_cpu() { # best_internal_cpu RUNS FILE: sets B_CPU and B_PROXIES
    local i cpu
    B_CPU=""
    for ((i = 0; i < $1; i++)); do
        "$bench" input_path "$2" > "$work/out"
        cpu=$(result cpu) B_PROXIES=$(result proxies)
        if [[ -z $B_CPU ]] || (($(calc "$cpu < $B_CPU" 0))); then B_CPU=$cpu; fi
    done
}
scale_pair() { # scale_pair LABEL KIND EXT SMALL_ARGS LARGE_ARGS
    local label=$1 kind=$2 ext=$3 i small_cpu small_bytes small_desc ratio desc runs
    local -a args
    for i in small large; do
        if [[ $i == small ]]; then read -ra args <<< "$4"; else read -ra args <<< "$5"; fi
        gen "$kind" "$work/$i.$ext" "${args[@]}"
        runs=$repeat
        [[ $i == small ]] && runs=$((repeat + 2))
        best_internal_cpu "$runs" "$work/$i.$ext"
        [[ $B_PROXIES == "$C_PROXIES" ]] || miss "$label ($i): $B_PROXIES proxies of $C_PROXIES"
        desc="$(calc "$C_BYTES / 1048576" 1) MB"
        [[ $kind == tabs || $kind == tab-cells ]] && desc="$desc, $C_TABS tabs"
        if [[ $i == small ]]; then
            small_cpu=$B_CPU small_bytes=$C_BYTES small_desc=$desc
        else
            ratio=$(calc "($B_CPU / $C_BYTES) / ($small_cpu / $small_bytes)")
            printf '  %-34s %-26s %7.1f MB/s | %-26s %7.1f MB/s | ratio %s\n' "$label" "$small_desc" \
                "$(calc "$small_bytes / 1e6 / $small_cpu" 1)" "$desc" "$(calc "$C_BYTES / 1e6 / $B_CPU" 1)" "$ratio"
            (($(calc "$ratio <= 1.3" 0))) || miss "$label: per-byte ratio $ratio"
        fi
        rm -f "$work/$i.$ext"
    done
}
small=${scale%%:*} large=${scale##*:}
tabs_small=${tabs%%:*} tabs_large=${tabs##*:}
scale_pair "one line, addresses between blanks" oneline txt "--size $small" "--size $large"
scale_pair "one line of tabs (plain text)" tabs txt "--size 0 --tabs $tabs_small" "--size 0 --tabs $tabs_large"
scale_pair "table cells, one line of tabs" tab-cells html "--size $small" "--size $large"
scale_pair "minified HTML table, no line break" minified-html html "--size $small" "--size $large"

if ((memory)); then
    echo
    echo "== Peak memory on a $memory_size plain-text source (target < 64 MB)"
    rm -f "$work/list.txt" "$work/page.html" "$work/noisy.txt"
    gen plain "$work/big.txt" --size "$memory_size"
    big_bytes=$C_BYTES big_proxies=$C_PROXIES
    /usr/bin/time -v -o "$work/time" "$bench" input_path "$work/big.txt" > "$work/out"
    rss_kib=$(sed -n 's/.*Maximum resident set size (kbytes): \([0-9]*\).*/\1/p' "$work/time")
    found=$(result proxies)
    printf '  %s bytes, %s proxy lines in %s s cpu (%s MB/s): max RSS %s MB\n' "$big_bytes" "$found" \
        "$(result cpu)" "$(result mbps_cpu)" "$(calc "$rss_kib / 1024" 1)"
    [[ $found == "$big_proxies" ]] || miss "large source: $found proxies of $big_proxies"
    ((rss_kib < 64 * 1024)) || miss "peak RSS $(calc "$rss_kib / 1024" 1) MB"
fi

echo
if ((failed)); then
    echo "Some targets were missed (see MISSED above)."
else
    echo "All targets met."
fi
exit "$failed"
