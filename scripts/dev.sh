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
build/tests/fake_broker --port "${TAMRI_DEV_MQ_PORT:-19876}" > .dev/fake_broker.log 2>&1 &
pids+=($!)

# --- Local registry and CI stand-in -------------------------------------------------------
# A real docker-registry with TLS from a dev CA made once under .dev/ca, and the CI stand-in,
# which answers the Jenkins API and, for every started run, builds a small image per
# architecture from the rendered build file, pushes it with its manifest list to the registry
# named in the task, and reports "running", the files and the final status over the broker.
dev_ca() {
  local ca=.dev/ca
  if [ ! -f "$ca/server.crt" ]; then
    mkdir -p "$ca"
    chmod 700 "$ca"
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$ca/ext.cnf"
    (cd "$ca" &&
      openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 3650 \
        -subj /CN=tamri-dev-ca &&
      openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 &&
      openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
        -out server.crt -days 3650 -extfile ext.cnf) > "$ca/openssl.log" 2>&1
    echo "made the dev CA in $ca"
  fi
  # The system's authorities plus the dev CA: the service and the stand-in trust the local
  # registry without losing the public ones.
  cat /etc/ssl/certs/ca-certificates.crt "$ca/ca.crt" > "$ca/bundle.pem"
  export SSL_CERT_FILE="$root/$ca/bundle.pem"
}

dev_registry() {
  local dir=.dev/registry
  REGISTRY_PORT_DEV=${TAMRI_DEV_REGISTRY_PORT:-15000}
  REGISTRY_USER_DEV=dev
  mkdir -p "$dir/storage"
  if [ ! -f "$dir/password" ]; then
    head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$dir/password"
    chmod 600 "$dir/password"
  fi
  htpasswd -Bbn "$REGISTRY_USER_DEV" "$(cat "$dir/password")" > "$dir/htpasswd" 2>/dev/null
  cat > "$dir/config.yml" <<YAML
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $root/$dir/storage
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$REGISTRY_PORT_DEV
  secret: $(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  tls:
    certificate: $root/.dev/ca/server.crt
    key: $root/.dev/ca/server.key
auth:
  htpasswd:
    realm: tamri-dev
    path: $root/$dir/htpasswd
YAML
  /usr/bin/docker-registry serve "$dir/config.yml" > .dev/registry.log 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    curl -fsS --cacert .dev/ca/ca.crt "https://127.0.0.1:$REGISTRY_PORT_DEV/" >/dev/null 2>&1 &&
      break
    sleep 0.1
  done
  echo "registry: https://127.0.0.1:$REGISTRY_PORT_DEV (user $REGISTRY_USER_DEV, password in $dir/password)"
}

dev_ci_standin() {
  local conf=.dev/config.toml
  local ci_port ci_user topics
  ci_port=$(sed -n 's|^url *= *"http://127.0.0.1:\([0-9]*\).*|\1|p' "$conf" | head -1)
  ci_user=$(awk -F' *= *' '/^\[jenkins\]/{j=1;next} /^\[/{j=0} j&&$1=="username"{gsub(/"/,"",$2);print $2}' "$conf")
  awk -F' *= *' '/^\[jenkins\]/{j=1;next} /^\[/{j=0} j&&$1=="password"{gsub(/"/,"",$2);print $2}' \
    "$conf" > .dev/ci-password
  chmod 600 .dev/ci-password
  topic() { awk -F' *= *' -v k="$1" '$1==k{gsub(/"/,"",$2);print $2}' "$conf"; }
  build/tests/ci_standin --port "${ci_port:-18080}" --user "${ci_user:-admin}" \
    --password-file .dev/ci-password \
    --status-topic "$(topic statusTopic)" --data-topic "$(topic dataTopic)" \
    --registry-user "$REGISTRY_USER_DEV" --registry-password-file .dev/registry/password \
    ${TAMRI_DEV_CI_ARGS:-} > .dev/ci_standin.log 2>&1 &
  pids+=($!)
  echo "CI stand-in: http://127.0.0.1:${ci_port:-18080} (runs reported in .dev/ci_standin.log)"
}

# Once the service answers: registers the local registry (publish project "library") unless a
# registry is registered already.
dev_registry_row() {
  local base="http://127.0.0.1:$1/api/v1" token list
  for _ in $(seq 300); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/registry/list")" != 000 ] && break
    sleep 0.2
  done
  token=$(curl -sS -X POST -u "admin:$TAMRI_INIT_ADMIN_PASSWORD" "$base/auth/login" |
    sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  if [ -z "$token" ]; then
    echo "dev: could not log in as admin; register the registry https://127.0.0.1:$REGISTRY_PORT_DEV yourself" >&2
    return 0
  fi
  list=$(curl -sS -b "token=$token" "$base/registry/list")
  if printf '%s' "$list" | grep -q '"total":0'; then
    # The body goes through a private file, so the password never shows in a process list.
    (umask 077 && printf '{"url":"https://127.0.0.1:%s","username":"%s","password":"%s","publish_project":"library","test_project":"library-test","ssl_verify":true}' \
      "$REGISTRY_PORT_DEV" "$REGISTRY_USER_DEV" "$(cat .dev/registry/password)" > .dev/registry/create.json)
    curl -sS -b "token=$token" -H 'Content-Type: application/json' -X POST "$base/registry/create" \
      -d @.dev/registry/create.json \
      >/dev/null && echo "dev: registered the local registry https://127.0.0.1:$REGISTRY_PORT_DEV (project library)"
    rm -f .dev/registry/create.json
  fi
}

dev_ca
dev_registry
dev_ci_standin
sleep 0.5
# --- end of local registry and CI stand-in ------------------------------------------------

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
dev_registry_row "$port" &
# Ctrl-C reaches the service, which shuts down in order; wait for it before the stand-ins go.
trap 'kill -INT "$tamri" 2>/dev/null || true' INT TERM
status=0
wait "$tamri" || status=$?
if kill -0 "$tamri" 2>/dev/null; then wait "$tamri" || status=$?; fi
exit "$status"
