#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them for a while.
#   fuzz/run.sh TARGET [SECONDS]     e.g. fuzz/run.sh fuzz_template 300
# Without TARGET it lists the targets. Not part of the test run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build-fuzz"
cmake -S "$here" -B "$build" -G Ninja -DMARENDO_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
if [ $# -lt 1 ]; then
  ls "$build"/fuzz/ | grep '^fuzz_' || true
  exit 0
fi
target="$1"; seconds="${2:-60}"
corpus="$build/corpus-$target"; mkdir -p "$corpus"
seeds="$here/fuzz/seeds/$target"
args=("$corpus")
[ -d "$seeds" ] && args+=("$seeds")
exec "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${args[@]}"
