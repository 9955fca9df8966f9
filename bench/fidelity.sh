#!/usr/bin/env bash
# bench/fidelity.sh [VARIANTS]: recovery fidelity on the real-message corpus in ../shared/corpus.
# Builds the Release CLI, runs the corpus's run.sh for the plain planting and each variant (default:
# "plain lf notrace"), prints the score lines and writes them into bench/RESULTS.md between the markers
# "<!-- fidelity -->" and "<!-- /fidelity -->". Work files go under build-release/fidelity/.
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=../shared/corpus
if [ ! -x "$corpus/run.sh" ]; then
    echo "fidelity: no corpus at $corpus" >&2
    exit 1
fi
variants=${1:-plain lf notrace}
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
    for v in $variants; do
        if [ "$v" = plain ]; then
            echo "== plain"
            "$corpus/run.sh" build-release/cli/vellox-cli "$work" | grep -v '^(details'
        else
            echo "== --variant $v"
            "$corpus/run.sh" build-release/cli/vellox-cli "$work" --variant "$v" | grep -v '^(details'
        fi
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
