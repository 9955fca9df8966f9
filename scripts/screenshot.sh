#!/usr/bin/env bash
# scripts/screenshot.sh [OUT.png]: runs the desktop program under Xvfb on the demo image, with the main
# window at the screen's size, and saves: the main window after the scan with the first message selected
# (OUT.png), the preview of an HTML message (OUT-html.png), the source picker, the search dialog, the help
# window, the about box and the unsaved-results question (OUT-picker.png, ..., OUT-unsaved.png); then the
# list of an image that holds every demo message twice, with its 副本 column (OUT-copies.png), and the
# window after it was closed during a scan with 停止并退出 and then 返回保存 (OUT-stopped.png), whose
# progress pane says where the scan stopped.
# The program leaves by itself; the script gives up after two minutes. SCREEN=WxH picks the screen size.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-screenshots/main.png}")
mkdir -p "$(dirname "$out")"
build=${BUILD_DIR:-build}
screen=${SCREEN:-1280x800}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target vellox vellox-make-demo >/dev/null
[ -f samples/demo.img ] || "$build/samples/vellox-make-demo" samples/demo.img >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every message twice: the demo image, then the same bytes again.
cat samples/demo.img samples/demo.img >"$work/copies.img"
# The demo image followed by 16 GiB of zeros (sparse): a scan long enough to be closed while it runs.
cp samples/demo.img "$work/long.img"
truncate -s +16G "$work/long.img"
VELLOX_SCREENSHOT="$out" VELLOX_SCREENSHOT_SOURCE="$(pwd)/samples/demo.img" \
    VELLOX_SCREENSHOT_COPIES="$work/copies.img" VELLOX_SCREENSHOT_LONG="$work/long.img" \
    timeout 120 xvfb-run -a -s "-screen 0 ${screen}x24" "$build/app/vellox"
echo "saved $out"
