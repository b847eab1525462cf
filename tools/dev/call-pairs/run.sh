#!/usr/bin/env bash
# How many distinct caller -> callee pairs cross from one file of the
# scanner to another while one recording is scanned (both processes, the
# scan and its worker), and which files they touch most: a measure of how
# far a reader must follow one recording through the code.
#
#   bash tools/dev/call-pairs/run.sh [TREE]     (default: this checkout)
#
# TREE is any checkout of the project (another version, to compare). It is
# built once more in TREE/build-call-pairs with -finstrument-functions and
# this folder's tracer linked in; llvm-symbolizer maps the addresses (the
# binutils addr2line of Debian 12 places some library inlines in our
# files). Calls made through std::function, threads or library callbacks
# are not seen, nor calls wholly inside the detector or platform/.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tree=$(cd "${1:-$here/../../..}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -O2 -fPIE -Wall -Wextra -c "$here/tracer.cpp" -o "$work/tracer.o"
build="$tree/build-call-pairs"
cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=-finstrument-functions -fno-inline -fno-omit-frame-pointer" \
  "-DCMAKE_EXE_LINKER_FLAGS=$work/tracer.o" >/dev/null
cmake --build "$build" -j"$(nproc)" --target quelvarn5-scan gen_recording >/dev/null
mkdir -p "$work/in" "$work/traces"
QV_CALL_TRACE_DIR="$work" "$build/gen_recording" --duration 20 --seed 3 --calls 2,6,2 \
  "$work/in/20260601_213000.wav" >/dev/null
rm -f "$work"/trace.*
(cd "$work" && QV_CALL_TRACE_DIR="$work/traces" "$build/quelvarn5-scan" -q -j 1 in -o out)
python3 "$here/pairs.py" "$tree" "$build/quelvarn5-scan" "$work"/traces/trace.*
