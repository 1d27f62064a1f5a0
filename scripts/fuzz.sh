#!/usr/bin/env bash
# Fuzzes one target with libFuzzer: scripts/fuzz.sh NAME SECONDS
# Builds the fuzz targets with clang in build-fuzz/ and runs fuzz_NAME over a copy of its corpus.
set -euo pipefail
name=${1:?usage: fuzz.sh NAME SECONDS}
seconds=${2:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-fuzz
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILO_SANITIZE=address -DQUILO_FUZZ=ON >/dev/null
cmake --build "$build" --target "fuzz_$name"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$top/tests/fuzz/corpus/$name/." "$work/"
"$build/fuzz/fuzz_$name" -max_total_time="$seconds" -artifact_prefix="$build/fuzz/${name}-" "$work"
