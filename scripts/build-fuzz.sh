#!/usr/bin/env bash
# Builds the libFuzzer target over the bundle readers with clang, against
# the shared libraries of the main build (scripts/build.sh must have run).
# Only the bundle code is compiled with fuzzer instrumentation.
#   scripts/build-fuzz.sh            build bin/WendrelBundleFuzz
#   build/bin/WendrelBundleFuzz -max_total_time=120    run it
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
out="$build/bin/WendrelBundleFuzz"
includes=()
for lib in Wendrel Attrix Temvo Torvik Geomi Async; do includes+=(-I"$top/$lib/src"); done
# shellcheck disable=SC2046
clang++ -std=c++2b -O1 -g -fPIC -fsanitize=fuzzer,address,undefined \
  $(pkg-config --cflags Qt5Core Qt5Xml) "${includes[@]}" \
  "$top/Wendrel/fuzz/BundleReaderFuzz.cpp" "$top"/Wendrel/src/Wendrel/*.cpp \
  -L"$build/lib" -Wl,-rpath,"$build/lib" -lAttrix -lTemvo -lTorvik -lGeomi -lAsync \
  $(pkg-config --libs Qt5Core Qt5Xml) -o "$out"
echo "built $out"
