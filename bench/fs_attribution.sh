#!/usr/bin/env bash
# bench/fs_attribution.sh [FILES [SIZE_MIB]]: what saying where each message lies costs. Makes an ext4
# image of SIZE_MIB MiB (default 2048) from a folder of FILES files (default 100,000; sizes from 1 KiB to
# 32 KiB, a few of them .eml files, some of those deleted afterwards), without mounting it, and scans it
# three times with and three times without --no-fs. Prints the best time of each, the share the
# file-system walk adds, and the files, runs and memory of the index from the report.
# Builds under build-release/ (BUILD_DIR=... picks another), writes under $TMPDIR (or /tmp), never into the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-100000}
size=${2:-2048}
build=${BUILD_DIR:-build-release}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target vellox-cli >/dev/null
cli=$(pwd)/$build/cli/vellox-cli
work=$(mktemp -d "${TMPDIR:-/tmp}/vellox-fsbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work/tree" "$files" "$work/delete.cmd" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
delete = open(sys.argv[3], "w")
random.seed(7)
line = b"The quick brown fox jumps over the lazy dog, again and again, line after line.\n"
for i in range(count):
    d = os.path.join(root, "d%03d" % (i % 997), "s%02d" % (i % 13))
    os.makedirs(d, exist_ok=True)
    if i % 1000 == 0:
        name, body = "m%06d.eml" % i, (
            "Received: from mx.example.org by mail.example.net; Mon, 1 Jan 2024 10:00:00 +0800\r\n"
            "From: a@example.org\r\nTo: b@example.net\r\nDate: Mon, 1 Jan 2024 10:00:00 +0800\r\n"
            "Subject: bench %d\r\n\r\nText.\r\n" % i).encode()
        if i % 3000 == 0:
            delete.write("rm /d%03d/s%02d/%s\n" % (i % 997, i % 13, name))
    else:
        name, body = "f%06d.txt" % i, line * random.randint(13, 420)
    with open(os.path.join(d, name), "wb") as f:
        f.write(body)
PY
truncate -s "${size}M" "$work/ext.img"
mke2fs -q -F -t ext4 -N $((files + 20000)) -d "$work/tree" "$work/ext.img"
rm -rf "$work/tree"
# Every third message file deleted: the walk lists deleted files too.
debugfs -w -f "$work/delete.cmd" "$work/ext.img" >/dev/null 2>&1

best() { # arguments of vellox-cli scan; prints the best wall time of three runs
    local t b=""
    for _ in 1 2 3; do
        t=$( { TIMEFORMAT=%R; time "$cli" scan "$work/ext.img" --quiet "$@" >/dev/null; } 2>&1 | tail -1)
        b=$(python3 -c "print(min(float('$t'), float('${b:-$t}')))")
    done
    echo "$b"
}
with=$(best --report "$work/r.json")
without=$(best --no-fs)
python3 - "$work/r.json" "$with" "$without" "$files" "$size" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
w, wo = float(sys.argv[2]), float(sys.argv[3])
fs = r["fs"]
print(f"ext4 image, {sys.argv[5]} MiB, {sys.argv[4]} files: {r['messages_found']} messages")
print(f"  scan --no-fs      {wo:.2f} s")
print(f"  scan with fs      {w:.2f} s   (+{(w - wo) / wo * 100:.1f} %; the walk itself {fs['seconds']:.2f} s)")
print(f"  index: {fs['files']} files, {fs['runs']} runs, {fs['index_bytes'] / 1e6:.1f} MB")
print("  states:", ", ".join(f"{k} {v}" for k, v in fs["states"].items() if v))
PY
