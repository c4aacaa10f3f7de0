#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 into ./build-fuzz (or
# $ZORV_FUZZ_BUILD_DIR; ccache is used when present), writes their seed
# corpora and runs them.
#   scripts/fuzz.sh                    every target for its fixed number of
#                                      inputs (what CI runs; deterministic),
#                                      then the check that the upload reader's
#                                      target finds the fault planted in its
#                                      planted build
#   scripts/fuzz.sh build              only build and write the seeds
#   scripts/fuzz.sh run <Target> [libFuzzer options...]
#                                      one target as long as the options say,
#                                      e.g. -max_total_time=3600 -jobs=2; the
#                                      inputs it finds stay in
#                                      build-fuzz/fuzz-work/<Target>
#   scripts/fuzz.sh list               the targets
# A finding stops the run with the input saved (CI: in
# build-fuzz/fuzz-findings/<Target>-crash-*, -leak-*, -timeout-*, -oom-*;
# "run": in the current folder); replay it with
#   scripts/fuzz.sh run <Target> <file>
# (ZORV_FUZZ_LOG=1 shows the engine's log while it runs).
# ZORV_JOBS sets how many compile jobs run at once (default: every core).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_FUZZ_BUILD_DIR:-$top/build-fuzz}
jobs=${ZORV_JOBS:-$(nproc)}
corpus="$build/fuzz-corpus"
work="$build/fuzz-work"

# name, inputs run in CI, largest input, seconds per input, then further
# options. The limits keep one input's work small; the slow paths the
# engine does not bound yet (see docs/FUZZING.md) stay below
# them.
# The slowest readers per input (the Qt-backed image codecs, the mipmap
# service, the PDF library) run fewer inputs, so that every target together
# stays within about five minutes of CI; "run" fuzzes one for longer.
# A row may end in "-detect_leaks=0" for a target whose reader leaks in a
# library the project cannot mend in a way lsan.supp cannot name (none does
# today).
targets=(
  "WendrelBundleFuzz 3000 4096 10"
  "AttributeSyncFuzz 2000 8192 10"
  "TransportReceiveFuzz 1000 4096 10"
  "EngineMessagesFuzz 4000 8192 10"
  "HandShakeFuzz 2000 4096 10"
  "NodeSyncFuzz 600 8192 20"
  "VideoStreamFuzz 600 16384 20"
  "VideoPacketFuzz 2000 16384 20 -rss_limit_mb=1024"
  "DocumentStreamFuzz 800 8192 20"
  "FlushFuzz 600 4096 20"
  "JSONImportFuzz 2000 8192 20"
  "CanvasImportFuzz 2000 8192 20"
  "JSONStoreFuzz 2000 8192 20"
  "NodeTypesFuzz 3000 4096 10"
  "SettingsFileFuzz 2500 4096 10"
  "ImageBWIMGFuzz 3000 4096 10"
  "ImageDDSFuzz 3000 4096 10"
  "ImageTGAFuzz 3000 4096 10"
  "ImagePNGFuzz 600 8192 20"
  "ImageSVGFuzz 2000 8192 20"
  "MipmapUploadFuzz 600 16384 20"
  "PdfPagesFuzz 300 262144 20"
  "UploadReaderFuzz 1500 65536 20"
  "ExportArchiveFuzz 2000 16384 20"
  "PlainDumpCheckFuzz 3000 8192 10"
  "TuioDatagramFuzz 4000 8192 10"
  "TouchBridgeFuzz 400 8192 30"
  "ItemJsonFormsFuzz 3000 4096 10"
  "SamlResponseFuzz 1500 8192 10"
  "ProxyHttpFuzz 400 8192 30"
  "WebSocketFrameFuzz 400 8192 30"
  "ProxyTlsFuzz 400 16384 30"
  "MediaFileFuzz 200 16384 20 -rss_limit_mb=1024"
)

# Nearly all of the fuzz build's time is the back end's work on the checked
# and instrumented code (at -O1 the optimiser and the code generator take five
# sixths of a unit's time, parsing the rest), most of it for the inline
# functions and templates of the headers that every source includes. So the
# libraries are compiled at -O0, which halves the build (the checkers and the
# coverage hooks are the same; the fixed runs take about a sixth longer), and
# 32 sources to a unit (a unity build: a unit emits that code once, a tenth
# less again; cmake/unity-alone.txt names the sources compiled alone).
build_targets() {
  "$top/scripts/setup.sh"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only -DNDEBUG" \
    -DZORV_FUZZ=ON -DZORV_WERROR=ON -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCHMARKS=OFF \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=32 >/dev/null
  cmake --build "$build" --parallel "$jobs" --target zorv-fuzz
  rm -rf "$corpus"
  ASAN_OPTIONS=detect_leaks=0 "$build/bin/ZorvFuzzSeeds" "$corpus"
}

# The folders a target's engine may write to, private to this run, and
# symbolized stacks in the checkers' reports. The leak checks (libFuzzer's
# per-input one and the end-of-run one) skip what lsan.supp lists: memory a
# system library loses by itself, the same list the test runs use.
private_folders() {
  export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-19/bin/llvm-symbolizer}
  export LSAN_OPTIONS="suppressions=$top/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/zorv-fuzz.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  own_folders "$scratch"
}

# own_folders <folder>: the program data, settings, cache and temporary
# folders of the engine below <folder>, made and exported.
own_folders() {
  local v
  for v in ZORV_PROGRAM_DATA_DIR ZORV_LOCAL_APP_DATA_DIR ZORV_USER_DATA_DIR ZORV_CACHE_DIR ZORV_TEMP_DIR; do
    mkdir -p "$1/$v"
    export "$v=$1/$v"
  done
  export TMPDIR="$1/ZORV_TEMP_DIR"
}

options_of() {
  local name=$1 row
  for row in "${targets[@]}"; do
    read -r n runs len timeout extra <<<"$row"
    if [ "$n" = "$name" ]; then
      echo "$runs -max_len=$len -timeout=$timeout -rss_limit_mb=2048 ${extra:-}"
      return 0
    fi
  done
  echo "unknown target $name (scripts/fuzz.sh list)" >&2
  return 1
}

# The checker's own end-of-run leak report follows libFuzzer's per-input
# check: off where a target's options turn that off.
leak_env() {
  case "$1" in
    *-detect_leaks=0*) echo "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" ;;
    *) echo "ASAN_OPTIONS=${ASAN_OPTIONS:-}" ;;
  esac
}

# run_ci_target <Target>: one target's CI run in folders of its own below
# the run's scratch folder; leaves <Target>.result (its line), <Target>.log
# and, when it found nothing, <Target>.passed there.
run_ci_target() {
  local name=$1 runs opts out start
  read -r runs opts <<<"$(options_of "$name")"
  out="$scratch/runs/$name"
  mkdir -p "$out" "$scratch/folders/$name"
  own_folders "$scratch/folders/$name"
  start=$SECONDS
  # Fixed seed and number of inputs over the fixed seeds: the same run
  # every time. New inputs go to a folder of this run only.
  # shellcheck disable=SC2086
  if env "$(leak_env "$opts")" "$build/bin/$name" -seed=1 -runs="$runs" $opts -artifact_prefix="$build/fuzz-findings/$name-" \
        "$out" "$corpus/$name" >"$out.log" 2>&1; then
    echo "fuzz $name: $runs inputs, $((SECONDS - start)) s" >"$out.result"
    touch "$out.passed"
  else
    echo "fuzz $name: FAILED after $((SECONDS - start)) s" >"$out.result"
  fi
}

# planted_check: the proof that UploadReaderFuzz finds a fault in the
# reader. Its planted build (fuzz/CMakeLists.txt: a heap overflow in the
# reader's image answers, in a copy of the source in the build folder) runs
# over the target's seeds and must end on the address checker's report of
# that overflow; leaves UploadReaderPlantedFuzz.result, .log and .passed as
# run_ci_target does.
planted_check() {
  local out="$scratch/runs/UploadReaderPlantedFuzz" start=$SECONDS
  mkdir -p "$out" "$scratch/folders/UploadReaderPlantedFuzz"
  own_folders "$scratch/folders/UploadReaderPlantedFuzz"
  if ! "$build/bin/UploadReaderPlantedFuzz" -runs=0 -artifact_prefix="$out/" "$corpus/UploadReaderFuzz" \
        >"$out.log" 2>&1 &&
      grep -q "ERROR: AddressSanitizer: heap-buffer-overflow" "$out.log" &&
      grep -q "in Pdf::(anonymous namespace)::withImage" "$out.log"; then
    echo "fuzz UploadReaderPlantedFuzz: the planted overflow was found, $((SECONDS - start)) s" >"$out.result"
    touch "$out.passed"
  else
    echo "fuzz UploadReaderPlantedFuzz: FAILED, the planted overflow was not reported" >"$out.result"
  fi
}

case "${1:-ci}" in
  list)
    for row in "${targets[@]}"; do echo "${row%% *}"; done
    ;;
  build)
    build_targets
    ;;
  run)
    [ $# -ge 2 ] || { echo "usage: scripts/fuzz.sh run <Target> [libFuzzer options...]" >&2; exit 2; }
    name=$2
    shift 2
    read -r _ opts <<<"$(options_of "$name")"
    [ -x "$build/bin/$name" ] || build_targets
    private_folders
    mkdir -p "$work/$name"
    if [ $# -gt 0 ] && [ -f "${!#}" ]; then
      # Replaying saved inputs.
      # shellcheck disable=SC2086
      env "$(leak_env "$opts")" "$build/bin/$name" $opts "$@"
    else
      # shellcheck disable=SC2086
      env "$(leak_env "$opts")" "$build/bin/$name" $opts "$@" "$work/$name" "$corpus/$name"
    fi
    ;;
  ci)
    build_targets
    private_folders
    # Each engine is one thread, so the targets run ZORV_JOBS (default: one
    # per core) at once, each in folders of its own; the fixed seed and
    # number of inputs make every run the same whatever runs beside it. The
    # lines are printed in the table's order once all have ended.
    parallel=${ZORV_JOBS:-$(nproc)}
    mkdir -p "$build/fuzz-findings"
    running=0
    for row in "${targets[@]}"; do
      read -r name _ <<<"$row"
      if [ "$running" -ge "$parallel" ]; then
        wait -n || true
        running=$((running - 1))
      fi
      run_ci_target "$name" &
      running=$((running + 1))
    done
    wait || true
    planted_check
    failed=()
    for row in "${targets[@]}" UploadReaderPlantedFuzz; do
      read -r name _ <<<"$row"
      out="$scratch/runs/$name"
      cat "$out.result" 2>/dev/null || echo "fuzz $name: FAILED to start"
      if ! [ -f "$out.passed" ]; then
        tail -n 60 "$out.log"
        ls "$build/fuzz-findings" | grep "^$name-" | sed "s|^|  saved: $build/fuzz-findings/|" || true
        failed+=("$name")
      fi
    done
    if [ ${#failed[@]} -gt 0 ]; then
      echo "fuzz targets with findings: ${failed[*]}"
      exit 1
    fi
    ;;
  *)
    echo "usage: scripts/fuzz.sh [build | run <Target> [options] | list]" >&2
    exit 2
    ;;
esac
