#!/usr/bin/env bash
# Every saved .eml file can be rebuilt from the source through its DFXML byte runs alone: the runs are data
# extents (a .dbx chain's 16-byte block headers are not in them), in order, and nothing else. Checked on the
# demo image and, where the real-message corpus is beside the project, on its raw, .dbx and scattered-block
# images, for contiguous and chain records alike.
# byteruns_test.sh VELLOX_CLI MAKE_DEMO [CORPUS_DIR]
set -u
cli=$(realpath "$1")
gen=$(realpath "$2")
corpus=${3:-}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

rebuild() { # image, out dir, dfxml; prints "contiguous chain" counts, fails on a mismatch
    python3 - "$@" <<'PY'
import sys, xml.etree.ElementTree as ET
image, out, dfxml = sys.argv[1:4]
src = open(image, 'rb')
def local(tag): return tag.rsplit('}', 1)[-1]
bad = contiguous = chain = 0
for fo in ET.parse(dfxml).getroot().iter():
    if local(fo.tag) != 'fileobject':
        continue
    name = next((c.text for c in fo if local(c.tag) == 'filename'), None)
    runs = [r for c in fo if local(c.tag) == 'byte_runs' for r in c if local(r.tag) == 'byte_run']
    if not name or not runs:
        continue
    data = b''
    at = 0
    for r in runs:
        if int(r.get('file_offset')) != at:
            print('run out of order in', name); bad += 1
        src.seek(int(r.get('img_offset')))
        data += src.read(int(r.get('len')))
        at += int(r.get('len'))
    saved = open(out + '/' + name, 'rb').read()
    if saved != data:
        print('not rebuilt from its runs:', name, len(saved), len(data)); bad += 1
    if len(runs) > 1: chain += 1
    else: contiguous += 1
print(contiguous, chain)
sys.exit(1 if bad else 0)
PY
}

check_image() { # name, image, want chains (1/0)
    "$cli" scan "$2" --quiet --out "$dir/$1.out" --dfxml "$dir/$1.xml" >/dev/null 2>&1
    if ! counts=$(rebuild "$2" "$dir/$1.out" "$dir/$1.xml"); then
        echo "FAIL $1: $counts"; fail=1; return
    fi
    read -r contiguous chain <<<"$(tail -n 1 <<<"$counts")"
    if [ "$contiguous$chain" = 00 ] || { [ "$3" = 1 ] && [ "$chain" = 0 ]; }; then
        echo "FAIL $1: no records to rebuild ($contiguous contiguous, $chain chains)"; fail=1; return
    fi
    echo "ok   $1: $contiguous contiguous and $chain chain files rebuilt from their byte runs"
}

"$gen" "$dir/demo.img" >/dev/null
check_image demo "$dir/demo.img" 1
if [ -n "$corpus" ] && [ -f "$corpus/make_images.py" ]; then
    python3 "$corpus/make_images.py" "$dir/corpus" --only raw,dbx,deleted >/dev/null 2>&1
    check_image raw "$dir/corpus/raw.img" 0
    check_image oe "$dir/corpus/oe.dbx" 1
    check_image deleted "$dir/corpus/deleted.img" 1
else
    echo "skip the corpus images: no corpus beside the project"
fi
exit $fail
