#!/usr/bin/env bash
# ./scripts/package.sh   builds the Debian package in Release mode: build-package/package/vellox_VERSION_ARCH.deb
# Install it with `sudo apt install ./build-package/package/vellox_*.deb`, which brings in what it depends on.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-package -j "$(nproc 2>/dev/null || echo 2)"
rm -f build-package/package/vellox_*.deb
(cd build-package && cpack -G DEB >/dev/null)
deb=$(ls build-package/package/vellox_*.deb)
dpkg-deb -f "$deb" Package Version Architecture Depends
echo "built $(pwd)/$deb"
