#!/usr/bin/env bash
# scripts/screenshot.sh [OUT.png]: runs the desktop program under Xvfb on the demo image, with the main
# window at the screen's size, and saves: the main window after the scan with the first message selected
# (OUT.png), the preview of an HTML message (OUT-html.png), the source picker, the search dialog, the help
# window, the about box and the unsaved-results question (OUT-picker.png, ..., OUT-unsaved.png).
# The program leaves by itself; the script gives up after a minute. SCREEN=WxH picks the screen size.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-screenshots/main.png}")
mkdir -p "$(dirname "$out")"
build=${BUILD_DIR:-build}
screen=${SCREEN:-1280x800}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target vellox vellox-make-demo >/dev/null
[ -f samples/demo.img ] || "$build/samples/vellox-make-demo" samples/demo.img >/dev/null
VELLOX_SCREENSHOT="$out" VELLOX_SCREENSHOT_SOURCE="$(pwd)/samples/demo.img" \
    timeout 60 xvfb-run -a -s "-screen 0 ${screen}x24" "$build/app/vellox"
echo "saved $out"
