#!/usr/bin/env bash
# deb_test.sh BUILD_DIR VERSION
# Builds the Debian package of BUILD_DIR with CPack, as scripts/package.sh does, and checks its control
# fields and its contents: the name, the version --version prints, the machine's architecture, a
# maintainer, a description, dependencies worked out from the programs' libraries, and the files at /usr.
# Exits 77 (skipped) where dpkg-deb is not there.
set -euo pipefail
build=$1
version=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed: no package built"; exit 77; }
command -v dpkg-shlibdeps >/dev/null || fail "dpkg-shlibdeps is missing (package dpkg-dev)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
deb=$work/out/vellox_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$work/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vellox ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
description=$(field Description)
[ -n "$(head -n1 <<<"$description")" ] && [ "$(wc -l <<<"$description")" -ge 3 ] ||
    fail "Description needs a synopsis and a long text: $description"
[ "$(sed -n 1p <<<"$description")" != "$(sed -n 2p <<<"$description" | sed 's/^ //')" ] ||
    fail "Description repeats its synopsis: $description"
depends=$(field Depends)
# What dpkg-shlibdeps finds in the programs: the C library, ICU, the image libraries, and Qt for the desktop.
for lib in libc6 libstdc++6 libicu libtsk libewf libssl; do
    [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
gui=0
[ -x "$build/app/vellox" ] && gui=1
if [ $gui = 1 ]; then
    for lib in libqt6widgets6 libqt6dbus6; do
        [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
    done
    [[ "$(field Recommends)" == *udisks2* ]] || fail "Recommends lacks udisks2: $(field Recommends)"
fi
dpkg-deb -I "$deb" >/dev/null || fail "dpkg-deb -I"

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
must=(./usr/bin/vellox-cli ./usr/share/man/man1/vellox-cli.1.gz ./usr/share/bash-completion/completions/vellox-cli)
[ $gui = 1 ] && must+=(./usr/bin/vellox ./usr/share/applications/vellox.desktop ./usr/share/man/man1/vellox.1.gz
                        ./usr/share/icons/hicolor/48x48/apps/vellox.png ./usr/share/icons/hicolor/scalable/apps/vellox.svg)
for f in "${must[@]}"; do
    grep -qx -- "$f" <<<"$files" || fail "the package lacks $f"
done
grep -q '/usr/local' <<<"$files" && fail "the package installs under /usr/local"

# The packaged program runs and is stripped.
dpkg-deb -x "$deb" "$work/root"
[ "$("$work/root/usr/bin/vellox-cli" --version)" = "vellox-cli $version" ] || fail "packaged vellox-cli --version"
if command -v readelf >/dev/null; then
    readelf -S "$work/root/usr/bin/vellox-cli" | grep -q '\.debug_info' && fail "vellox-cli is not stripped"
fi
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes; Depends: $depends"
