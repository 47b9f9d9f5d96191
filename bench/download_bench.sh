#!/usr/bin/env bash
# Runs bench/download_bench (the image download routes of the running service against the
# registry) with a throwaway PostgreSQL. Options go to the binary (see bench/download_bench.cpp).
#
#   bench/download_bench.sh [--build-dir DIR] [download_bench options]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build-bench
if [ "${1:-}" = --build-dir ]; then build_dir=$2; shift 2; fi
if [ ! -x "$build_dir/bench/download_bench" ] || [ ! -x "$build_dir/tamri" ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTAMRI_BUILD_BENCH=ON >/dev/null
  cmake --build "$build_dir" -j2 --target tamri download_bench
fi
# shellcheck source=scripts/pg.sh
source scripts/pg.sh
pg_throwaway
"$build_dir/bench/download_bench" --tamri "$build_dir/tamri" "$@"
