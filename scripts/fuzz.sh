#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (build directory build-fuzz/) and runs each
# one in turn, one process at a time, for the given number of seconds (default 10).
#
#   scripts/fuzz.sh [seconds] [target ...]     targets: template_file, repomd, primary_db, ...
#
# FUZZ_RUNS=N also stops each target after N executions (FUZZ_RUNS=1000000 scripts/fuzz.sh 3600
# is the acceptance run). New inputs go to build-fuzz/corpus/<target>/, crashes to
# build-fuzz/artifacts/; the seeds in fuzz/corpus/<target>/ are read, never written.
# Exits non-zero when a target crashed, leaked or hit a sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds] [target ...]" >&2
  exit 2
fi

WITH_FUZZ=1 scripts/install-deps.sh
CXX_FUZZ=${CXX_FUZZ:-clang++-16}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$CXX_FUZZ" \
  -DTAMRI_BUILD_FUZZ=ON -DTAMRI_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/*_fuzz.cpp; do
    name=$(basename "$f" _fuzz.cpp)
    targets+=("$name")
  done
fi

# Symbolised stack traces in reports.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer-16 >/dev/null; then
  export ASAN_SYMBOLIZER_PATH
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-16)
fi

mkdir -p build-fuzz/artifacts build-fuzz/logs
failed=()
printf '%-16s %12s %8s %10s  %s\n' target executions seconds exec/s result
for t in "${targets[@]}"; do
  bin=build-fuzz/fuzz/tamri_fuzz_$t
  if [ ! -x "$bin" ]; then
    echo "no fuzz target $t" >&2
    exit 2
  fi
  work=build-fuzz/corpus/$t
  mkdir -p "$work"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="build-fuzz/artifacts/$t-")
  if [ -n "${FUZZ_RUNS:-}" ]; then args+=(-runs="$FUZZ_RUNS"); fi
  if [ -f "fuzz/dict/$t.dict" ]; then args+=(-dict="fuzz/dict/$t.dict"); fi
  # A target's own libFuzzer flags, one per line (for example a -max_len below the size of a
  # large regression input among its seeds, which would otherwise set the mutation limit).
  if [ -f "fuzz/options/$t" ]; then
    while IFS= read -r flag; do
      [ -n "$flag" ] && [ "${flag#\#}" = "$flag" ] && args+=("$flag")
    done <"fuzz/options/$t"
  fi
  log=build-fuzz/logs/$t.log
  start=$(date +%s)
  set +e
  "$bin" "${args[@]}" "$work" "fuzz/corpus/$t" >"$log" 2>&1
  status=$?
  set -e
  elapsed=$(( $(date +%s) - start ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
  result=ok
  if [ "$status" -ne 0 ]; then
    result="FAILED (exit $status, log $log)"
    failed+=("$t")
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -n5 >&2 || true
  fi
  printf '%-16s %12s %8s %10s  %s\n' "$t" "${runs:-?}" "$elapsed" "${rate:-?}" "$result"
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]} (reproduce: build-fuzz/fuzz/tamri_fuzz_<target> <artifact>)" >&2
  exit 1
fi
