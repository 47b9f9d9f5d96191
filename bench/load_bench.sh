#!/usr/bin/env bash
# Runs bench/load_bench (platform/info under 1,000 idle keep-alive connections and a slow-sender
# flood) with a throwaway PostgreSQL. Options go to the binary (see bench/load_bench.cpp).
#
#   bench/load_bench.sh [--build-dir DIR] [load_bench options]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build-bench
if [ "${1:-}" = --build-dir ]; then build_dir=$2; shift 2; fi
if [ ! -x "$build_dir/bench/load_bench" ] || [ ! -x "$build_dir/tamri" ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTAMRI_BUILD_BENCH=ON >/dev/null
  cmake --build "$build_dir" -j2 --target tamri load_bench
fi
# shellcheck source=scripts/pg.sh
source scripts/pg.sh
pg_throwaway
"$build_dir/bench/load_bench" "$@"
