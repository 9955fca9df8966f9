#!/usr/bin/env bash
# bench/save.sh [MESSAGES]: times `vellox-cli scan IMAGE --out DIR` on an image of about 2,000 messages
# and reports messages per second and MB/s written, next to the scan alone.
# bench/save.sh --dense [SIZE_MIB] [THREADS]: the same on the mail-dense image of bench/dense.sh (default
# 512 MiB, 38,377 messages), saving every copy (--all-copies), and prints the saving's time over the scan's.
# Each figure is the median of 3 runs, with the CPU time (user + sys) beside the wall time; the folder is
# emptied (and its deletion synced) before each run, so every run creates every file.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target vellox-cli vellox-make-demo >/dev/null
cli=$build/cli/vellox-cli
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [ "${1:-}" != "--dense" ]; then
    messages=${1:-2000}
    "$build/samples/vellox-make-demo" "$tmp/img" --copies $(( (messages + 9) / 10 )) --noise-mib 0.05 >/dev/null
    cat "$tmp/img" >/dev/null
    t0=$(date +%s.%N); "$cli" scan "$tmp/img" --quiet >/dev/null; t1=$(date +%s.%N)
    "$cli" scan "$tmp/img" --quiet --out "$tmp/out" >/dev/null; t2=$(date +%s.%N)
    n=$(ls "$tmp/out" | wc -l)
    bytes=$(du -sb "$tmp/out" | cut -f1)
    scan=$(echo "$t1 - $t0" | bc -l)
    total=$(echo "$t2 - $t1" | bc -l)
    save=$(echo "$total - $scan" | bc -l)
    printf 'scan only %.3f s; scan and save %.3f s; %d files, %.1f MB\n' "$scan" "$total" "$n" "$(echo "$bytes/1000000" | bc -l)"
    printf 'saving: %.0f messages/s, %.1f MB/s written\n' "$(echo "$n / $save" | bc -l)" "$(echo "$bytes / $save / 1000000" | bc -l)"
    exit 0
fi

size=${2:-512}
threads=${3:-0}
img=${TMPDIR:-/tmp}/vellox-dense-$size.img
if [ ! -f "$img" ]; then
    bash bench/dense.sh "$size" "$cli" >/dev/null
fi
cat "$img" >/dev/null
# The output folder lies beside the image (the same file system as TMPDIR), not in the tree.
out=${TMPDIR:-/tmp}/vellox-save-bench
run() { # label, then the scan's arguments: prints "wall cpu"
    local label=$1
    shift
    rm -rf "$out" && sync
    local t=()
    [ "$threads" != 0 ] && t=(--threads "$threads")
    /usr/bin/time -f '%e %U %S' -o "$tmp/time" "$cli" scan "$img" --quiet "${t[@]}" "$@" >"$tmp/$label.log" 2>&1
    awk '{printf "%.3f %.3f\n", $1, $2 + $3}' "$tmp/time"
}
median() { sort -n | awk '{a[NR]=$0} END {print a[int((NR + 1) / 2)]}'; }
scan_runs=() save_runs=()
for i in 1 2 3; do
    scan_runs+=("$(run scan)")
    save_runs+=("$(run save --out "$out" --all-copies)")
done
scan_wall=$(printf '%s\n' "${scan_runs[@]}" | awk '{print $1}' | median)
scan_cpu=$(printf '%s\n' "${scan_runs[@]}" | awk '{print $2}' | median)
total_wall=$(printf '%s\n' "${save_runs[@]}" | awk '{print $1}' | median)
total_cpu=$(printf '%s\n' "${save_runs[@]}" | awk '{print $2}' | median)
files=$(find "$out" -type f | wc -l)
bytes=$(du -sb "$out" | cut -f1)
rm -rf "$out"
save_wall=$(echo "$total_wall - $scan_wall" | bc -l)
save_cpu=$(echo "$total_cpu - $scan_cpu" | bc -l)
echo "image: $img, $(( $(stat -c %s "$img") / 1048576 )) MiB; threads: ${threads/#0/one per core}; load: $(cut -d' ' -f1-3 /proc/loadavg)"
grep -h 'messages saved' "$tmp/save.log" || true
printf 'scan alone:      %6.3f s wall, %6.3f s CPU\n' "$scan_wall" "$scan_cpu"
printf 'scan and save:   %6.3f s wall, %6.3f s CPU; %d files, %.1f MB\n' "$total_wall" "$total_cpu" "$files" \
    "$(echo "$bytes / 1000000" | bc -l)"
printf 'saving:          %6.3f s wall, %6.3f s CPU; %.0f messages/s\n' "$save_wall" "$save_cpu" \
    "$(echo "$files / $save_wall" | bc -l)"
printf 'saving / scan:   %.2f (wall), %.2f (CPU)\n' "$(echo "$save_wall / $scan_wall" | bc -l)" \
    "$(echo "$save_cpu / $scan_cpu" | bc -l)"
