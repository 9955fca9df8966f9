#!/usr/bin/env bash
# bench/fidelity.sh [VARIANTS] [SEEDS]: recovery fidelity on the real-message corpus in ../shared/corpus.
# Builds the Release CLI, runs the corpus's run.sh for the plain planting and each variant (default:
# "plain lf notrace slack damaged"), for each seed of the planting (default: the corpus's own and 7),
# prints the score lines with the "exact where the end is decidable" and "damaged, and reported damaged"
# lines of raw.img, and writes them into bench/RESULTS.md between the markers "<!-- fidelity -->" and
# "<!-- /fidelity -->". Work files go under build-release/fidelity/.
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=../shared/corpus
if [ ! -x "$corpus/run.sh" ]; then
    echo "fidelity: no corpus at $corpus" >&2
    exit 1
fi
variants=${1:-plain lf notrace slack damaged}
seeds=${2:-default 7}
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-release --target vellox-cli >/dev/null
work=$(pwd)/build-release/fidelity
mkdir -p "$work"
table=$(mktemp)
trap 'rm -f "$table"' EXIT
{
    echo "Commit $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u +%Y-%m-%d)."
    echo
    echo '```'
    for seed in $seeds; do
        for v in $variants; do
            dir=$work/seed-$seed
            variant=()
            [ "$v" = plain ] || variant=(--variant "$v")
            if [ "$seed" != default ]; then
                # run.sh plants with the corpus's own seed; another placement is planted here first.
                imgs=$dir/images
                [ "$v" = plain ] || imgs=$dir/images-$v
                if [ ! -f "$imgs/.ok" ]; then
                    rm -rf "$imgs"
                    mkdir -p "$imgs"
                    python3 "$corpus/make_images.py" "$imgs" --seed "$seed" "${variant[@]}" >/dev/null
                    touch "$imgs/.ok"
                fi
            fi
            echo "== seed $seed, $v"
            if [ "$v" = plain ]; then
                "$corpus/run.sh" build-release/cli/vellox-cli "$dir" | grep -v '^(details'
                out=$dir/out
            else
                "$corpus/run.sh" build-release/cli/vellox-cli "$dir" --variant "$v" | grep -v '^(details'
                out=$dir/out-$v
            fi
            grep -E 'exact where the end is decidable|damaged, and reported damaged|^false records' "$out/raw.score.txt" |
                sed 's/^ */   raw: /'
        done
    done
    echo '```'
} | tee "$table"

python3 - "$table" bench/RESULTS.md <<'PY'
import sys
table = open(sys.argv[1]).read().rstrip('\n')
path = sys.argv[2]
text = open(path).read()
begin, end = '<!-- fidelity -->', '<!-- /fidelity -->'
block = begin + '\n' + table + '\n' + end
if begin in text and end in text:
    text = text[:text.index(begin)] + block + text[text.index(end) + len(end):]
else:
    text = text.rstrip('\n') + '\n\n## Fidelity on the real-message corpus (`bench/fidelity.sh`)\n\n' + block + '\n'
open(path, 'w').write(text)
PY
