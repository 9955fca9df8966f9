#!/usr/bin/env bash
# bench/image_formats.sh [SIZE_MIB] [RUNS]
# One image (the demo generator scaled up, as bench/compare.sh makes it), and the same disk as an E01 with
# zlib-compressed chunks, an uncompressed E01, a raw image split into 64 MiB pieces and a sparse VMDK.
# Scans each through CDisk with the page cache warm (median of RUNS), and the raw image a second time
# through the image layer's raw back end, which shows what the layer would cost a plain file.
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-1024}
runs=${2:-3}
build=${BUILD_DIR:-build-bench}
VELLOX_TESTS=1 VELLOX_GUI=0 ./scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVELLOX_BUILD_GUI=OFF >/dev/null
cmake --build "$build" --target layer_scan vellox-make-demo >/dev/null

work=${TMPDIR:-/tmp}/vellox-formats-$size
mkdir -p "$work"
img=$work/image.img
if [ ! -f "$img" ]; then
    copies=$(( size / 8 )); [ "$copies" -lt 1 ] && copies=1
    "$build/samples/vellox-make-demo" "$img" --copies "$copies" --noise-mib 8 >/dev/null
fi
[ -f "$work/deflate.E01" ] || ewfacquire -u -q -c deflate:fast -S 8G -t "$work/deflate" "$img" >/dev/null
[ -f "$work/stored.E01" ] || ewfacquire -u -q -c none -S 8G -t "$work/stored" "$img" >/dev/null
[ -f "$work/split.001" ] || split -b 64M -d -a 3 --numeric-suffixes=1 "$img" "$work/split."
[ -f "$work/disk.vmdk" ] || qemu-img convert -f raw -O vmdk "$img" "$work/disk.vmdk"

echo "image: $img, $(( $(stat -c %s "$img") / 1048576 )) MiB; files: $(du -h "$work/deflate.E01" | cut -f1) deflate.E01," \
     "$(du -h "$work/disk.vmdk" | cut -f1) disk.vmdk"
for f in "$img" "$work"/deflate.E01 "$work"/stored.E01 "$work"/split.001 "$work"/disk.vmdk; do cat "$f" > /dev/null; done
cat "$work"/split.* > /dev/null
"$build/bench/layer_scan" "$runs" "$img" "$work/deflate.E01" "$work/stored.E01" "$work/split.001" "$work/disk.vmdk"
