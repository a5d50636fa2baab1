#!/usr/bin/env bash
# The demo: installs what is needed, builds the Python module into .venv and prints the contents
# of the acquisition folder given, or of a small realistic folder generated on the spot.
#   bash scripts/demo.sh [path/to/run.d]
set -euo pipefail
path=""
if [ $# -ge 1 ]; then
  case "$1" in /*) path=$1 ;; *) path="$PWD/$1" ;; esac
fi
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "demo: building the fixture tool and installing the Python module (first run takes a few minutes)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=ON >/dev/null
cmake --build build -j "$(nproc)" --target tarnwick-fixture >/dev/null
.venv/bin/python -m pip install -q --no-build-isolation .

tmp="" out=""
trap 'rm -rf ${tmp:+"$tmp"} ${out:+"$out"}' EXIT
if [ -z "$path" ]; then
  tmp=$(mktemp -d)
  path="$tmp/demo.d"
  build/tests/tarnwick-fixture realistic "$path" --scans 12 --points 20000
  echo "demo: generated $path (12 scans of 20000 points)"
fi
.venv/bin/python examples/demo.py "$path"

# The same folder through the command that `pip install .` put on the venv's PATH.
echo
.venv/bin/tarnwick info "$path"
out=$(mktemp -d)
.venv/bin/tarnwick convert "$path" -o "$out/"
ls -l "$out"
