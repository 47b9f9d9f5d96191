#!/usr/bin/env bash
# Installs what is missing, builds, starts a throwaway PostgreSQL and runs every test.
#
#   scripts/test.sh               the suite (build/)
#   scripts/test.sh --sanitize    the suite under AddressSanitizer + UndefinedBehaviorSanitizer
#                                 (build-asan/)
#   scripts/test.sh --tsan        the suite under ThreadSanitizer (build-tsan/)
#   scripts/test.sh --ci          what CI (.ci/run) runs: the suite, then every fuzz target for a
#                                 few seconds (FUZZ_SECONDS, default 10)
#
# Sanitizer reports of every process (tests, the service binary and the fakes they start) are
# written to <build dir>/sanitizer-logs/; any report fails the run. Suppressions, for noise of
# third-party libraries only, are in scripts/sanitizers/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

modes=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) modes+=(asan) ;;
    --tsan) modes+=(tsan) ;;
    --ci) modes+=(normal fuzz) ;;
    *) echo "usage: scripts/test.sh [--sanitize] [--tsan] [--ci]" >&2; exit 2 ;;
  esac
done
if [ "${#modes[@]}" -eq 0 ]; then modes=(normal); fi

scripts/check-layers.sh
scripts/install-deps.sh

# shellcheck source=scripts/pg.sh
source scripts/pg.sh
pg_started=0

total_passed=0
total_failed=0
status=0

# run_suite BUILD_DIR [cmake options...]: configure, build, run ctest; adds to the totals.
run_suite() {
  local dir=$1
  shift
  # Test discovery runs the test binaries during the build: their reports count too.
  local logs="$root/$dir/sanitizer-logs"
  rm -rf "$logs"
  mkdir -p "$logs"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@"
  cmake --build "$dir" -j"$(nproc)"
  if [ "$pg_started" = 0 ]; then
    pg_throwaway
    pg_started=1
  fi
  local out
  out=$(mktemp)
  set +e
  (cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout "${CTEST_TIMEOUT:-600}") | tee "$out"
  local rc=${PIPESTATUS[0]}
  set -e
  local line passed failed
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n1 || true)
  rm -f "$out"
  if [ -n "$line" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$(( $(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line") - failed ))
    total_passed=$(( total_passed + passed ))
    total_failed=$(( total_failed + failed ))
  fi
  if [ -n "$(ls -A "$logs")" ]; then
    echo "sanitizer reports in $dir/sanitizer-logs:" >&2
    for f in "$logs"/*; do
      echo "== $f" >&2
      head -n 60 "$f" >&2
    done
    rc=1
  fi
  if [ "$rc" -ne 0 ]; then status=1; fi
}

sanitizers="$root/scripts/sanitizers"
for mode in "${modes[@]}"; do
  case "$mode" in
    normal)
      run_suite build
      ;;
    asan)
      # Tests that spawn processes pass the environment on, so these reach every process.
      ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1:log_path=$root/build-asan/sanitizer-logs/asan" \
      LSAN_OPTIONS="suppressions=$sanitizers/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$root/build-asan/sanitizer-logs/ubsan" \
        run_suite build-asan -DTAMRI_SANITIZE=address
      ;;
    tsan)
      TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:suppressions=$sanitizers/tsan.supp:log_path=$root/build-tsan/sanitizer-logs/tsan" \
        run_suite build-tsan -DTAMRI_SANITIZE=thread
      ;;
    fuzz)
      if ! scripts/fuzz.sh "${FUZZ_SECONDS:-10}"; then status=1; fi
      ;;
  esac
done

if [ "${#modes[@]}" -gt 1 ]; then
  echo "tests: $total_passed passed, $total_failed failed"
fi
exit $status
