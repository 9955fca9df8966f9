#!/usr/bin/env bash
# access_test.sh VELLOX_CLI
# A user without rights to a disk is told in the same one line how to get access; a file without rights
# is not a disk and gets no such advice. Runs the program as nobody, on a device node made for the test;
# exits 77 (skipped) where that cannot be arranged (not root, no mknod, no setpriv).
set -euo pipefail
cli=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] && command -v setpriv >/dev/null || { echo "needs root and setpriv"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
# A loop-device node that only root and the disk group may read, as the machine's disks are.
mknod "$work/disk" b 7 250 2>/dev/null || { echo "cannot make a device node here"; exit 77; }
chown root:disk "$work/disk" 2>/dev/null || chown root:root "$work/disk"
chmod 660 "$work/disk"
head -c 4096 /dev/zero >"$work/private.img"
chmod 600 "$work/private.img"
cp "$cli" "$work/vellox-cli"
chmod 755 "$work/vellox-cli"
howto='reading disks and partitions needs root or the disk group: run it with sudo, or join the group (sudo usermod -aG disk $USER) and log in again'

# source | how the one line of stderr must end
while IFS='|' read -r source ending; do
    rc=0
    (cd "$work" && setpriv --reuid=65534 --regid=65534 --clear-groups ./vellox-cli scan "$source" --quiet) \
        >"$work/out" 2>"$work/err" || rc=$?
    [ $rc = 1 ] || fail "$source: exit status $rc, not 1"
    [ "$(wc -l <"$work/err")" = 1 ] || fail "$source: not one line: $(cat "$work/err")"
    line=$(cat "$work/err")
    [[ "$line" == "vellox-cli: cannot open $source: "* ]] || fail "$source: $line"
    [[ "$line" == *"$ending" ]] || fail "$source: $line
does not end with: $ending"
done <<EOF2
$work/disk|$work/disk: Permission denied; $howto
$work/private.img|$work/private.img: Permission denied
EOF2
# A file is never given the advice about disks.
grep -q 'disk group' "$work/err" && fail "a file got the advice about disks: $(cat "$work/err")"
echo "access line checked"
