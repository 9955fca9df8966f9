#!/usr/bin/env bash
# Installs, from Debian's packages, what building and testing need and is not yet installed.
# Only missing packages are asked for, so a machine that has everything is left alone.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libicu-dev libcli11-dev nlohmann-json3-dev libssl-dev libpugixml-dev libtsk-dev libewf-dev libxml2-dev
    libpff-dev libbfio-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    python3 python3-jsonschema
)
if [ "${VELLOX_GUI:-1}" = 1 ]; then
    packages+=(qt6-base-dev qt6-base-dev-tools qt6-translations-l10n libgl-dev fonts-wqy-microhei xvfb xauth)
fi
if [ "${VELLOX_TESTS:-0}" = 1 ]; then
    # Tools that make the E01, AFF, VMDK and VHD test images from a raw one.
    packages+=(ewf-tools afflib-tools qemu-utils)
    # The install and package tests: the menu entry's checker, the manual page renderer, the completion
    # framework, and a private message bus for the stand-in disk service.
    packages+=(desktop-file-utils man-db groff-base bash-completion dbus-daemon dbus-session-bus-common)
    # Tools that make file-system test images without mounting them, and the DFXML schema check.
    packages+=(e2fsprogs mtools ntfs-3g fdisk libxml2-utils)
fi
if [ "${VELLOX_FUZZ:-0}" = 1 ]; then
    packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
echo "setup: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
