#!/usr/bin/env bash
# bench/threads.sh CLI IMAGE... : scans each IMAGE with one thread, and with 2 and 8 threads over pages of
# one chunk (so that a small image has many page edges), and says whether the reports (timing left out),
# the summary counts and the saved files are the same. Exit 1 on any difference.
set -uo pipefail
cli=$(realpath "${1:?usage: threads.sh CLI IMAGE...}")
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
norm() {
    python3 - "$1" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
def strip(o):
    if isinstance(o, dict):
        return {k: strip(v) for k, v in o.items()
                if k not in ('start_time', 'end_time', 'seconds', 'elapsed', 'started', 'ended', 'command_line',
                             'scan_seconds', 'chain_seconds', 'save_seconds', 'output')}
    if isinstance(o, list):
        return [strip(v) for v in o]
    return o
print(json.dumps(strip(r), indent=1, sort_keys=True))
PY
}
for img in "$@"; do
    if [ ! -f "$img" ]; then
        echo "$img: no such image" >&2
        status=1
        continue
    fi
    for run in "1 16" "2 1" "8 1"; do
        set -- $run
        d=$work/t$1
        rm -rf "$d"; mkdir -p "$d"
        "$cli" scan "$img" --quiet --threads "$1" --page-chunks "$2" --out "$d/out" --report "$d/report.json" \
            >"$d/summary.txt" 2>&1
        norm "$d/report.json" >"$d/report.norm"
        sed -E 's/, [0-9.]+ s(, [0-9.]+ MB\/s)?//g' "$d/summary.txt" | grep -v '^Saved\|saved' >"$d/summary.norm" || true
        (cd "$d/out" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum) >"$d/files.txt"
    done
    line="$(basename "$img"): $(wc -l <"$work/t1/files.txt") files"
    for t in 2 8; do
        if cmp -s "$work/t1/report.norm" "$work/t$t/report.norm" && cmp -s "$work/t1/files.txt" "$work/t$t/files.txt" &&
            cmp -s "$work/t1/summary.norm" "$work/t$t/summary.norm"; then
            line+=", $t threads same"
        else
            line+=", $t threads DIFFER"
            status=1
            diff "$work/t1/report.norm" "$work/t$t/report.norm" | head -20
            diff "$work/t1/summary.norm" "$work/t$t/summary.norm" | head -5
            diff "$work/t1/files.txt" "$work/t$t/files.txt" | head -10
        fi
    done
    echo "$line"
done
exit $status
