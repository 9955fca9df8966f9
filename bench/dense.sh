#!/usr/bin/env bash
# bench/dense.sh [SIZE_MIB] [CLI]: the mail-dense case. Builds an image of the corpus messages in
# ../shared/corpus/messages back to back, repeated to SIZE_MIB (default 512), and scans it with the Release
# CLI (or CLI), printing throughput, records, peak memory and memory per record.
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-512}
cli=${2:-build-release/cli/vellox-cli}
if [ -z "${2:-}" ]; then
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >/dev/null
    cmake --build build-release --target vellox-cli >/dev/null
fi
img=${TMPDIR:-/tmp}/vellox-dense-$size.img
if [ ! -f "$img" ]; then
    python3 - "$img" "$size" ../shared/corpus/messages <<'PY'
import os, sys
out, size, folder = sys.argv[1], int(sys.argv[2]) << 20, sys.argv[3]
msgs = [open(os.path.join(folder, n), 'rb').read() for n in sorted(os.listdir(folder)) if n.endswith('.eml')]
blob = b''.join(msgs)
with open(out, 'wb') as f:
    written = 0
    while written + len(blob) <= size:
        f.write(blob)
        written += len(blob)
    f.write(blob[:size - written])
PY
fi
cat "$img" >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
/usr/bin/time -v "$cli" scan "$img" --quiet >"$log.out" 2>"$log"
cat "$log.out"
rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
records=$(grep -o '[0-9]* messages found' "$log.out" | awk '{print $1}')
secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log")
echo "peak RSS ${rss} KiB, ${records} records, $(python3 -c "print(round($rss*1024/max(1,$records)))") bytes per record (peak RSS / records), wall $secs"
empty=${TMPDIR:-/tmp}/vellox-empty-$size.img
[ -f "$empty" ] || truncate -s "${size}M" "$empty"
/usr/bin/time -v "$cli" scan "$empty" --quiet >"$log.out" 2>"$log"
base=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
echo "empty image: peak RSS ${base} KiB; beyond the fixed buffers: $(python3 -c "print(round(($rss-$base)*1024/max(1,$records)))") bytes per record ((peak RSS - empty peak RSS) / records)"
rm -f "$log.out"
