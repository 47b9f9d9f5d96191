#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test the service.
# Only packages that are missing are installed, so a second run is quick.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git ca-certificates curl
  librestinio-dev libasio-dev libhttp-parser-dev libfmt-dev
  libpqxx-dev libpq-dev postgresql-15 postgresql-contrib
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libcurl4-openssl-dev libssl-dev libcrypt-dev
  libyaml-cpp-dev libpugixml-dev libsqlite3-dev sqlite3
  libarchive-dev zlib1g-dev libbz2-dev liblzma-dev xz-utils bzip2
  libgtest-dev libgmock-dev
  rpm createrepo-c python3
  docker-registry skopeo apache2-utils openssl
  prometheus
)
if [ "${WITH_BENCH:-0}" = 1 ]; then PACKAGES+=(wrk); fi
# libFuzzer targets (scripts/fuzz.sh); clang 14 cannot compile std::expected.
if [ "${WITH_FUZZ:-0}" = 1 ]; then PACKAGES+=(clang-16 libclang-rt-16-dev llvm-16); fi

# npx runs the OpenAPI linter of the test suite; a machine with Node.js already has it.
if ! command -v npx >/dev/null 2>&1; then PACKAGES+=(npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The OpenAPI linter (tests/unit/openapi_test.cpp), fetched once into npx's cache.
REDOCLY_CLI=@redocly/cli@1.34.20
if command -v npx >/dev/null 2>&1 && ! npx --no-install "$REDOCLY_CLI" --version >/dev/null 2>&1; then
  echo "installing: $REDOCLY_CLI (npx cache)"
  (cd /tmp && npx --yes "$REDOCLY_CLI" --version >/dev/null) ||
    echo "warning: the OpenAPI linter could not be installed; its test will be skipped"
fi
