#!/usr/bin/env bash
# Installs what is missing, builds, starts the local stand-ins (PostgreSQL kept under .dev/)
# and runs the service in the foreground on local defaults. Re-running keeps the data.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"

mkdir -p .dev
chmod 755 .dev
# shellcheck source=scripts/pg.sh
source scripts/pg.sh
PGPORT_DEV=${TAMRI_DEV_PGPORT:-55432}
pg_start "$root/.dev/pg" "$PGPORT_DEV"
if ! _pg_as "$PG_BIN/psql" -h 127.0.0.1 -p "$PGPORT_DEV" -U postgres -tAc \
     "SELECT 1 FROM pg_database WHERE datname='tamri'" | grep -q 1; then
  _pg_as "$PG_BIN/createdb" -h 127.0.0.1 -p "$PGPORT_DEV" -U postgres tamri
fi

# The encryption key of stored registry passwords and webhook tokens: generated once into
# .dev/encryption-key. A configuration written by an earlier version gets it only while no
# such secret is stored yet (otherwise the way to add it is printed).
# shellcheck source=scripts/dev-config.sh
source scripts/dev-config.sh
dev_psql() { _pg_as "$PG_BIN/psql" -h 127.0.0.1 -p "$PGPORT_DEV" -U postgres -d tamri -tAc "$1"; }
stored_secrets() {
  local n=0
  if [ "$(dev_psql "SELECT to_regclass('registry') IS NOT NULL")" = t ]; then
    n=$((n + $(dev_psql "SELECT count(*) FROM registry")))
  fi
  if [ "$(dev_psql "SELECT to_regclass('webhook') IS NOT NULL")" = t ]; then
    n=$((n + $(dev_psql "SELECT count(*) FROM webhook WHERE coalesce(token, '') <> ''")))
  fi
  echo "$n"
}
if [ ! -f .dev/config.toml ]; then
  dev_write_config .dev/config.toml "$PGPORT_DEV" .dev/encryption-key
  echo "wrote .dev/config.toml"
else
  dev_ensure_key .dev/config.toml .dev/encryption-key "$(stored_secrets)"
fi

# Local stand-ins for the CI server and the message broker (a real deployment points the
# configuration at real ones). They stop when this script ends.
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
build/tests/fake_jenkins --port "${TAMRI_DEV_CI_PORT:-18080}" --user admin --password admin \
  > .dev/fake_jenkins.log 2>&1 &
pids+=($!)
build/tests/fake_broker --port "${TAMRI_DEV_MQ_PORT:-19876}" > .dev/fake_broker.log 2>&1 &
pids+=($!)
sleep 0.5

# The first administrator: created on the first start of an empty database.
if [ ! -f .dev/admin-password ]; then
  head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' > .dev/admin-password
  chmod 600 .dev/admin-password
fi
export TAMRI_INIT_ADMIN_PASSWORD
TAMRI_INIT_ADMIN_PASSWORD=$(cat .dev/admin-password)
port=$(awk -F' *= *' '/^port/ {print $2; exit}' .dev/config.toml)
echo "login: curl -u admin:$TAMRI_INIT_ADMIN_PASSWORD -X POST http://127.0.0.1:${port}/api/v1/auth/login"
echo "(the password is kept in .dev/admin-password; it applies to a fresh database)"

build/tamri -c .dev/config.toml &
tamri=$!
# Ctrl-C reaches the service, which shuts down in order; wait for it before the stand-ins go.
trap 'kill -INT "$tamri" 2>/dev/null || true' INT TERM
status=0
wait "$tamri" || status=$?
if kill -0 "$tamri" 2>/dev/null; then wait "$tamri" || status=$?; fi
exit "$status"
