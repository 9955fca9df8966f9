#!/usr/bin/env bash
# Renders vellox.svg to the PNG sizes the icon theme's hicolor folders take. The PNGs are checked in, so
# building needs no SVG renderer; run this (it needs librsvg2-bin) after changing the SVG.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" vellox.svg -o "vellox-$size.png"
done
