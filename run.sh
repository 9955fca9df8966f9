#!/usr/bin/env bash
# ./run.sh [SOURCE]   recovers the messages of SOURCE (a disk image, mailbox file, partition such as
#                     sdb1, or HDn) into recovered/; without SOURCE it makes and scans the demo image.
# ./run.sh --gui      starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
echo "building... (the first build takes a few minutes)" >&2
t0=$(date +%s)
mkdir -p build-release
if ! { cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF &&
       cmake --build build-release -j "$(nproc 2>/dev/null || echo 2)"; } > build-release/build.log 2>&1; then
    tail -n 30 build-release/build.log >&2
    echo "The build failed; the whole log is in $(pwd)/build-release/build.log" >&2
    exit 1
fi
echo "built in $(( $(date +%s) - t0 )) s: build-release/cli/vellox-cli (command line)$(
    [ -x build-release/app/vellox ] && echo ', build-release/app/vellox (desktop program)')" >&2

if [ "${1:-}" = "--gui" ]; then
    if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
        echo "No display: the desktop program needs one (or run it under xvfb-run)." >&2
        exit 1
    fi
    exec build-release/app/vellox
fi

source=${1:-}
if [ -z "$source" ]; then
    source=samples/demo.img
    if [ ! -f "$source" ]; then
        build-release/samples/vellox-make-demo "$source" >/dev/null
    fi
fi
out=recovered
mkdir -p "$out"
rc=0
build-release/cli/vellox-cli scan "$source" --out "$out" --report "$out/report.json" || rc=$?
if [ -f "$out/report.json" ]; then
    echo "The recovered messages are in $(pwd)/$out (report: $out/report.json)."
fi
exit $rc
