#!/usr/bin/env bash
# Installs what is missing, builds, starts a throwaway PostgreSQL and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/check-layers.sh
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"

# shellcheck source=scripts/pg.sh
source scripts/pg.sh
pg_throwaway

cd build
set +e
ctest --output-on-failure -j"$(nproc)" --timeout 600
status=$?
set -e
exit $status
