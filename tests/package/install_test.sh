#!/usr/bin/env bash
# install_test.sh BUILD_DIR VERSION
# Installs BUILD_DIR into a scratch DESTDIR as `cmake --install --prefix /usr/local` would, and checks what
# lands where: the exact file list, the programs run from there, the menu entry validates and names what
# is installed, the icons have the sizes of their folders, the manual pages render without a warning and
# name every option and command that --help lists, and the bash completion completes them.
set -euo pipefail
build=$1
version=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in desktop-file-validate man; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it with VELLOX_TESTS=1)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$work/dest
DESTDIR=$dest cmake --install "$build" --prefix /usr/local >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
root=$dest/usr/local

gui=0
[ -x "$build/app/vellox" ] && gui=1
expected=(
    bin/vellox-cli
    share/bash-completion/completions/vellox-cli
    share/doc/vellox/report.md
    share/doc/vellox/report.schema.json
    share/man/man1/vellox-cli.1.gz
)
if [ $gui = 1 ]; then
    expected+=(bin/vellox share/applications/vellox.desktop share/icons/hicolor/scalable/apps/vellox.svg
               share/man/man1/vellox.1.gz)
    for size in 16 22 24 32 48 64 128 256; do
        expected+=("share/icons/hicolor/${size}x${size}/apps/vellox.png")
    done
fi
actual=$(cd "$dest" && find . ! -type d | sed 's|^\./||' | sort)
want=$(printf 'usr/local/%s\n' "${expected[@]}" | sort)
[ "$actual" = "$want" ] || fail "installed files differ from the list:
$(diff <(echo "$want") <(echo "$actual"))"

# The installed programs run, and say the version the package carries.
[ "$("$root/bin/vellox-cli" --version)" = "vellox-cli $version" ] || fail "installed vellox-cli --version"

# Manual pages: render each without a warning; every option and command of --help is in the page.
render() { # page.gz -> text on stdout, warnings into $work/warn
    LC_ALL=C.UTF-8 MANWIDTH=250 MAN_KEEP_FORMATTING= man --warnings -l "$1" 2>"$work/warn" | col -b
    [ ! -s "$work/warn" ] || fail "$1 renders with warnings: $(cat "$work/warn")"
}
cli_page=$(render "$root/share/man/man1/vellox-cli.1.gz")
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS "EXIT STATUS" EXAMPLES FILES; do
    grep -qx "$section" <<<"$cli_page" || fail "vellox-cli(1) has no $section section"
done
help=$("$root/bin/vellox-cli" --help; "$root/bin/vellox-cli" scan --help; "$root/bin/vellox-cli" sources --help)
options=$(grep -oE '(^|[ ,])--?[a-z][a-z-]*' <<<"$help" | sed 's/^[ ,]*//' | sort -u)
commands=$(awk '/^Subcommands:/ {on = 1; next} on && NF {print $1} on && !NF {on = 0}' <<<"$help" | sort -u)
[ -n "$options" ] && [ -n "$commands" ] || fail "nothing found in --help: $help"
for word in $options $commands; do
    grep -qE -- "(^|[^a-z-])$word([^a-z-]|$)" <<<"$cli_page" || fail "vellox-cli(1) does not mention $word from --help"
done
# Each exit status the program uses is explained.
for status in 0 1 2 130; do
    grep -A12 -x 'EXIT STATUS' <<<"$cli_page" | grep -qE "^ +$status( |$)" || fail "vellox-cli(1): exit status $status"
done
if [ $gui = 1 ]; then
    gui_page=$(render "$root/share/man/man1/vellox.1.gz")
    grep -q 'polkit' <<<"$gui_page" || fail "vellox(1) does not say how disks are opened"

    entry=$root/share/applications/vellox.desktop
    desktop-file-validate "$entry" >"$work/validate" 2>&1 || fail "desktop-file-validate: $(cat "$work/validate")"
    grep -v ': hint:' "$work/validate" | grep -q . && fail "desktop-file-validate: $(cat "$work/validate")"
    exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
    [ -x "$root/bin/$exec_name" ] || fail "Exec=$exec_name is not an installed program"
    [ "$(sed -n 's/^Icon=//p' "$entry")" = vellox ] || fail "Icon= is not the installed icon's name"
    grep -qx 'Name\[zh_CN\]=.*' "$entry" || fail "no Chinese name"
    grep -qx 'Name=.*' "$entry" || fail "no English name"
    categories=$(sed -n 's/^Categories=//p' "$entry")
    [[ ";$categories" == *";System;"* && ";$categories" == *";Utility;"* ]] || fail "Categories=$categories"
    for png in "$root"/share/icons/hicolor/*x*/apps/vellox.png; do
        folder=$(basename "$(dirname "$(dirname "$png")")")
        # A PNG's width and height are the big-endian words at bytes 16 and 20.
        size=$(od -An -tu1 -j16 -N8 "$png" | awk '{printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
        [ "$size" = "$folder" ] || fail "$png is $size"
    done
fi

# Bash completion, where bash-completion is installed.
if [ -f /usr/share/bash-completion/bash_completion ]; then
    complete_words() { # words of the command line; the last is the one being completed
        bash -c '
            source /usr/share/bash-completion/bash_completion
            source "$0"
            COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
            COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
            _vellox_cli vellox-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
            printf "%s\n" "${COMPREPLY[@]}" | sort' "$root/share/bash-completion/completions/vellox-cli" "$@"
    }
    [ "$(complete_words vellox-cli '' | tr '\n' ' ')" = "--help --version scan sources " ] ||
        fail "completion of the command: $(complete_words vellox-cli '')"
    [ "$(complete_words vellox-cli scan x.img --format '' | tr '\n' ' ')" = "eml mbox txt " ] ||
        fail "completion of --format"
    scan_options=$(complete_words vellox-cli scan x.img -- | tr '\n' ' ')
    for word in $(grep -oE -- '--[a-z][a-z-]*' <<<"$("$root/bin/vellox-cli" scan --help)" | sort -u); do
        [[ " $scan_options" == *" $word "* ]] || fail "completion of scan options lacks $word: $scan_options"
    done
else
    echo "bash-completion is not installed: the completion was not tried"
fi
echo "install into DESTDIR: ${#expected[@]} files, all checked"
