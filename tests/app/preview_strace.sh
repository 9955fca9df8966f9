#!/usr/bin/env bash
# Runs the preview's resource test under strace: an independent check, below the test's own open()
# wrappers, that no file a message names is opened for reading and no connection is made.
# Skips (77) when strace is missing or tracing is not allowed here.
set -euo pipefail
test_bin=$1
command -v strace >/dev/null || { echo "strace not installed"; exit 77; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
strace -f -qq -e trace=open,openat,openat2,connect -o "$log" true 2>/dev/null || { echo "tracing not allowed"; exit 77; }
# LeakSanitizer cannot run under ptrace; the sanitizer pass checks leaks in the test's own run.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
QT_QPA_PLATFORM=offscreen strace -f -qq -e trace=open,openat,openat2,connect -o "$log" \
    "$test_bin" nothingNamedIsOpened cidImageFromTheMessageShows >/dev/null
# The test writes its own fixture files first (O_WRONLY|O_CREAT); any other open of them is a fault.
if grep -E 'vellox-forbidden|"/dev/zero"' "$log" | grep -v 'O_WRONLY|O_CREAT'; then
    echo "FAIL: the preview opened a file that a message names"
    exit 1
fi
if grep -E 'connect\(.*127\.0\.0\.1' "$log"; then
    echo "FAIL: the preview connected to the network"
    exit 1
fi
echo "no forbidden open and no connection in $(wc -l <"$log") traced calls"
