#!/usr/bin/env bash
# Software-source sync and package-search benchmark against a real service, PostgreSQL and a
# loopback yum repository. Starts everything it needs and stops it again on exit.
#
#   bench/sync_bench.sh [--build-dir DIR] [--packages N] [--sources K] [--data DIR]
#                       [--xz-preset P] [--catalogue-xz-preset P] [--search "TEXT..."]
#                       [--pages "N..."]
#                       [--duration 10s] [--floor-runs R] [--fresh] [--keep-logs DIR] [--hold]
#
#   --build-dir   build directory holding tamri and tests/fake_* (default build); built with
#                 cmake (Release) when tamri is missing
#   --packages    packages per repository (default 60000)
#   --sources     sources in the search catalogue (default 5)
#   --data        cache of generated repositories, kept between runs (default
#                 /tmp/tamri-sync-bench-data); --fresh regenerates them
#   --xz-preset   xz preset of the timed repository (default 6); --catalogue-xz-preset that of
#                 the further catalogue sources (default 1: they only fill the catalogue)
#   --search      substrings for the search load, blank-separated (default "lib ssl": a common
#                 and a selective one)
#   --pages       pages of 20 to load for each substring (default "1 50": the first and a deep one)
#   --keep-logs   copy the service, PostgreSQL and stand-in logs into DIR on exit
#   --hold        after the figures, keep everything running until interrupted (for EXPLAIN)
#
# Sync figures: initial sync, unchanged re-sync, re-sync after 10% of the packages moved to a
# new release, each as a multiple of the floor for the same file (xz -dc to disk + sqlite3
# reading the 13 columns the service reads + psql \copy of those rows into a scratch table),
# and the server's peak resident memory during each sync above its resident size before it.
# Search figures: wrk on POST /api/v1/build/packages; curl (a new connection per request) and
# wrk on one kept connection on /build/packages/by-ids.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build_dir=build
packages=60000
sources=5
data_dir=/tmp/tamri-sync-bench-data
xz_preset=6
catalogue_xz_preset=1
search="lib ssl"
pages="1 50"
duration=10s
floor_runs=3
fresh=no
keep_logs=
hold=no
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build_dir=$2; shift 2 ;;
    --packages) packages=$2; shift 2 ;;
    --sources) sources=$2; shift 2 ;;
    --data) data_dir=$2; shift 2 ;;
    --xz-preset) xz_preset=$2; shift 2 ;;
    --catalogue-xz-preset) catalogue_xz_preset=$2; shift 2 ;;
    --search) search=$2; shift 2 ;;
    --pages) pages=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --floor-runs) floor_runs=$2; shift 2 ;;
    --fresh) fresh=yes; shift ;;
    --keep-logs) keep_logs=$2; shift 2 ;;
    --hold) hold=yes; shift ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac
for s in $search; do
  [[ $s =~ ^[A-Za-z0-9._-]+$ ]] || { echo "--search: letters, digits, . _ - only" >&2; exit 2; }
done
for p in $pages; do
  [[ $p =~ ^[1-9][0-9]*$ ]] || { echo "--pages: positive numbers only" >&2; exit 2; }
done

# A plain interpreter: a version-manager shim can take seconds to start on a busy machine.
py=$(command -v /usr/bin/python3 || command -v python3)
for tool in xz sqlite3 curl runuser; do
  command -v $tool >/dev/null || { echo "$tool is required" >&2; exit 2; }
done
if ! command -v wrk >/dev/null; then apt-get install -y wrk >/dev/null; fi

if [ ! -x "$build_dir/tamri" ] || [ ! -x "$build_dir/tests/fake_jenkins" ] ||
   [ ! -x "$build_dir/tests/fake_broker" ]; then
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" -j2 --target tamri fake_jenkins fake_broker
fi

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

work=$(mktemp -d /tmp/tamri-sync-bench-XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
# The binaries are copied so that a rebuild in the build directory cannot swap them mid-run.
mkdir -p "$work/bin"
cp "$build_dir/tamri" "$build_dir/tests/fake_jenkins" "$build_dir/tests/fake_broker" "$work/bin/"

# --- repositories -------------------------------------------------------------------------
mkdir -p "$data_dir"
# make_repo DIR SEED PRESET [BUMP BASE_DB]
make_repo() {
  local dir=$1 seed=$2 preset=$3 bump=${4:-0} base=${5:-}
  if [ "$fresh" = yes ] || [ ! -f "$dir/repodata/repomd.xml" ]; then
    rm -rf "$dir"
    "$py" bench/sync_bench_repo.py "$dir" --packages "$packages" --seed "$seed" \
      --xz-preset "$preset" --bump "$bump" ${base:+--base "$base"} >/dev/null
  fi
}
base_dir=$data_dir/n$packages-s1-x$xz_preset
bump_dir=$data_dir/n$packages-s1-x$xz_preset-bump10
echo "== generating repositories in $data_dir (cached between runs)"
make_repo "$base_dir" 1 "$xz_preset"
make_repo "$bump_dir" 1 "$xz_preset" 10 "$base_dir/primary.sqlite"
cat_dirs=()
for ((i = 2; i <= sources; i++)); do
  d=$data_dir/n$packages-s$i-x$catalogue_xz_preset
  make_repo "$d" "$i" "$catalogue_xz_preset"
  cat_dirs+=("$d")
done
db_file() { ls "$1"/repodata/*-primary.sqlite.xz; }

# --- processes ----------------------------------------------------------------------------
# shellcheck source=scripts/pg.sh
source scripts/pg.sh
pg_throwaway
pids=()
tamri_pid=
sampler_pid=
cleanup() {
  set +e
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null
  if [ -n "$tamri_pid" ] && kill -0 "$tamri_pid" 2>/dev/null; then
    kill -INT "$tamri_pid"
    for _ in $(seq 100); do kill -0 "$tamri_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$tamri_pid" 2>/dev/null
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  pg_stop "$PG_THROWAWAY_DIR/data"
  if [ -n "$keep_logs" ]; then
    mkdir -p "$keep_logs"
    cp "$work"/*.log "$PG_THROWAWAY_DIR/data/server.log" "$keep_logs/" 2>/dev/null
  fi
  rm -rf "$PG_THROWAWAY_DIR" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pgport=$TAMRI_TEST_PGPORT
psql_do() { psql -h 127.0.0.1 -p "$pgport" -U postgres -v ON_ERROR_STOP=1 -qtAX "$@"; }
psql_do -d postgres -c "CREATE DATABASE tamri" -c "CREATE DATABASE bench_floor"

mkdir -p "$work/www"
ln -sfn "$base_dir" "$work/www/src1"
for ((i = 2; i <= sources; i++)); do ln -sfn "${cat_dirs[$((i - 2))]}" "$work/www/src$i"; done
http_port=$(pg_free_port)
"$py" -m http.server "$http_port" --bind 127.0.0.1 --directory "$work/www" \
  >"$work/http.log" 2>&1 &
pids+=($!)

ci_port=$(pg_free_port)
mq_port=$(pg_free_port)
api_port=$(pg_free_port)
ci_password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
admin_password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$work/bin/fake_jenkins" --port "$ci_port" --user admin --password "$ci_password" \
  >"$work/fake_jenkins.log" 2>&1 &
pids+=($!)
"$work/bin/fake_broker" --port "$mq_port" >"$work/fake_broker.log" 2>&1 &
pids+=($!)

cat >"$work/config.toml" <<TOML
[server]
host = "127.0.0.1"
port = $api_port
type = "legacy"

[database]
host = "127.0.0.1"
port = $pgport
user = "postgres"
password = ""
dbname = "tamri"
timezone = "UTC"

[logging]
level = "info"

[jenkins]
url = "http://127.0.0.1:$ci_port"
username = "admin"
password = "$ci_password"

[rocketmq]
nameservers = "127.0.0.1:$mq_port"
statusTopic = "tamri_task_status"
dataTopic = "tamri_task_data"
TOML
chmod 600 "$work/config.toml"
sleep 0.3
TAMRI_INIT_ADMIN_PASSWORD=$admin_password "$work/bin/tamri" -c "$work/config.toml" \
  >"$work/tamri.log" 2>&1 &
tamri_pid=$!
base=http://127.0.0.1:$api_port/api/v1
for _ in $(seq 300); do
  curl -fsS -o /dev/null "$base/platform/info" 2>/dev/null && break
  kill -0 "$tamri_pid" 2>/dev/null || { tail -20 "$work/tamri.log" >&2; exit 1; }
  sleep 0.2
done
curl -fsS -o /dev/null "$base/platform/info" || { echo "service did not start" >&2; exit 1; }

jar=$work/cookies
curl -fsS -c "$jar" -u "admin:$admin_password" -X POST "$base/auth/login" -o /dev/null
token=$(awk '$6 == "token" {print $7}' "$jar")
[ -n "$token" ] || { echo "login failed" >&2; exit 1; }

# api PATH JSON -> body; fails unless the envelope code is 0
api() {
  local body
  body=$(curl -sS -b "$jar" -H 'Content-Type: application/json' -X POST --max-time 3600 \
    -d "$2" "$base$1")
  if ! "$py" -c 'import json,sys; sys.exit(json.load(sys.stdin)["code"] != 0)' <<<"$body"; then
    echo "POST $1 failed: ${body:0:500}" >&2
    return 1
  fi
  printf '%s' "$body"
}

add_source() {  # add_source N -> prints the source ID
  local n=$1
  api /repo/add "{\"repoid\":\"bench$n\",\"reponame\":\"bench source $n\",\"urls\":[{\"url\":\"http://127.0.0.1:$http_port/src$n/\",\"arch\":\"x86_64\"}],\"gpgcheck\":false,\"sslverify\":false}" >/dev/null
  curl -fsS -b "$jar" "$base/repo/list?page=1&page_size=100" | "$py" -c "
import json,sys
for r in json.load(sys.stdin)['data']['data']:
    if r['repoid'] == 'bench$n': print(r['id'])"
}

rss_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$tamri_pid/status"; }

# timed_sync ID LABEL: sets sync_s, rss_idle_kb, rss_peak_kb
timed_sync() {
  local id=$1
  rss_idle_kb=$(rss_kb VmRSS)
  # Resets VmHWM to the current resident size, so that it reads as this sync's peak.
  echo 5 >"/proc/$tamri_pid/clear_refs" 2>/dev/null || true
  (
    peak=0
    while kill -0 "$tamri_pid" 2>/dev/null; do
      v=0
      while read -r k val _; do
        [ "$k" = VmRSS: ] && { v=$val; break; }
      done <"/proc/$tamri_pid/status"
      [ "${v:-0}" -gt "$peak" ] && { peak=$v; echo "$peak" >"$work/rss_peak"; }
      sleep 0.1
    done
  ) &
  sampler_pid=$!
  sync_s=$(curl -sS -o "$work/sync.json" -w '%{time_total}' -b "$jar" \
    -H 'Content-Type: application/json' -X POST --max-time 3600 -d "{\"id\":$id}" "$base/repo/sync")
  kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=
  sync_s=$(LC_ALL=C printf "%.3f" "$sync_s")
  "$py" -c 'import json,sys; sys.exit(json.load(sys.stdin)["code"] != 0)' <"$work/sync.json" ||
    { echo "sync of source $id failed: $(head -c 500 "$work/sync.json")" >&2; exit 1; }
  local hwm sampled
  hwm=$(rss_kb VmHWM)
  sampled=$(cat "$work/rss_peak" 2>/dev/null || echo 0)
  rm -f "$work/rss_peak"
  rss_peak_kb=$(( hwm > sampled ? hwm : sampled ))
}

# floor FILE: median over floor_runs of xz -dc + sqlite3 + psql \copy; sets floor_s and parts
floor_cols="pkgKey, name, arch, epoch, version, release, size_package, size_installed, size_archive, location_href, pkgId, checksum_type, time_build"
floor() {
  local file=$1 totals=() xs=() ss=() cs=() rows=0
  for ((r = 0; r < floor_runs; r++)); do
    psql_do -d bench_floor -c "DROP TABLE IF EXISTS floor_pkgs" -c "CREATE TABLE floor_pkgs (
      pkgkey bigint, name text, arch text, epoch text, version text, release text,
      size_package bigint, size_installed bigint, size_archive bigint, location_href text,
      pkgid text, checksum_type text, time_build bigint)"
    rm -f "$work/floor.sqlite" "$work/floor.csv"
    local t0 t1 t2 t3
    t0=$(now)
    xz -dc "$file" >"$work/floor.sqlite"
    t1=$(now)
    sqlite3 -csv "$work/floor.sqlite" "SELECT $floor_cols FROM packages" >"$work/floor.csv"
    t2=$(now)
    psql_do -d bench_floor -c "\\copy floor_pkgs FROM '$work/floor.csv' WITH (FORMAT csv)"
    t3=$(now)
    xs+=("$(elapsed "$t0" "$t1")"); ss+=("$(elapsed "$t1" "$t2")"); cs+=("$(elapsed "$t2" "$t3")")
    totals+=("$(elapsed "$t0" "$t3")")
  done
  rows=$(psql_do -d bench_floor -c "SELECT count(*) FROM floor_pkgs")
  floor_s=$(echo "${totals[*]}" | median)
  floor_parts="xz -dc $(echo "${xs[*]}" | median) s + sqlite3 $(echo "${ss[*]}" | median) s + \\copy $(echo "${cs[*]}" | median) s, $rows rows; runs: ${totals[*]}"
  rm -f "$work/floor.sqlite" "$work/floor.csv"
}

mb() { awk -v a="$1" 'BEGIN {printf "%.1f", a / 1024}'; }
report_sync() {  # LABEL FLOOR
  printf '%-34s %8s s  %6s x floor   peak RSS %7s MB (%s MB above %s MB before)\n' "$1" "$sync_s" \
    "$(ratio "$sync_s" "$2")" "$(mb "$rss_peak_kb")" "$(mb $((rss_peak_kb - rss_idle_kb)))" \
    "$(mb "$rss_idle_kb")"
}

echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $packages packages per source"
echo "   repository: $(db_file "$base_dir") ($(stat -c %s "$(db_file "$base_dir")") bytes xz, $(stat -c %s "$base_dir/primary.sqlite") bytes unpacked)"
echo "   changed:    $(db_file "$bump_dir")"
tamri_idle_kb=$(rss_kb VmRSS)
echo "   service idle RSS after start and login: $(mb "$tamri_idle_kb") MB"

echo "== floor (median of $floor_runs)"
floor "$(db_file "$base_dir")"
floor_base=$floor_s
echo "floor, initial file:                $floor_base s ($floor_parts)"
floor "$(db_file "$bump_dir")"
floor_bump=$floor_s
echo "floor, 10%-changed file:            $floor_bump s ($floor_parts)"

echo "== sync (POST /api/v1/repo/sync, source 1)"
id1=$(add_source 1)
timed_sync "$id1"
report_sync "initial sync" "$floor_base"
live=$(psql_do -d tamri -c "SELECT count(*) FROM packages WHERE repo_id = $id1 AND deleted_at IS NULL")
echo "   live packages of source 1: $live"
unchanged=()
for _ in 1 2 3 4 5; do
  timed_sync "$id1"
  unchanged+=("$sync_s")
done
sync_s=$(echo "${unchanged[*]}" | median)
report_sync "unchanged re-sync (median of 5)" "$floor_base"
echo "   unchanged re-sync runs: ${unchanged[*]} s"

ln -sfn "$bump_dir" "$work/www/src1"
timed_sync "$id1"
report_sync "re-sync after 10% changed" "$floor_bump"
counts=$(psql_do -d tamri -F' ' -c "SELECT count(*) FILTER (WHERE deleted_at IS NULL), count(*) FILTER (WHERE deleted_at IS NOT NULL) FROM packages WHERE repo_id = $id1")
echo "   source 1 rows: live/soft-deleted = $counts"

echo "== catalogue: $sources sources x $packages packages"
ids=("$id1")
for ((i = 2; i <= sources; i++)); do
  id=$(add_source "$i")
  timed_sync "$id"
  report_sync "initial sync, source $i" "$floor_base"
  ids+=("$id")
done
psql_do -d tamri -c "ANALYZE packages" >/dev/null
echo "   live packages: $(psql_do -d tamri -c "SELECT count(*) FROM packages WHERE deleted_at IS NULL")," \
  "distinct names: $(psql_do -d tamri -c "SELECT count(DISTINCT name) FROM packages WHERE deleted_at IS NULL")"

echo "== search (POST /api/v1/build/packages, page_size 20; wrk -t2 -c16 -d$duration each)"
search_bodies=()
for s in $search; do
  for p in $pages; do
    body="{\"page\":$p,\"page_size\":20,\"search\":\"$s\"}"
    search_bodies+=("$body")
    # The first request of a search is the one nothing has answered before.
    first=$(curl -sS -o /dev/null -w '%{time_total}' -b "$jar" -H 'Content-Type: application/json' \
      -X POST -d "$body" "$base/build/packages")
    answer=$(api /build/packages "$body" | "$py" -c 'import json,sys; d=json.load(sys.stdin)["data"]; print(d["total"], "matching names,", len(d["data"] or []), "on the page")')
    cat >"$work/search.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Cookie"] = "token=$token"
LUA
    out=$(wrk -t2 -c16 -d"$duration" --latency -s "$work/search.lua" "$base/build/packages")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    errors=$(grep -E 'Non-2xx|Socket errors' <<<"$out" || true)
    printf '"%s" page %-3s %10s req/s  p50 %-9s p99 %-9s first request %ss (%s) %s\n' "$s" "$p" \
      "$rps" "$p50" "$p99" "$first" "$answer" "${errors:+$errors}"
  done
done
echo "== lookup (POST /api/v1/build/packages/by-ids, 500 IDs)"
idlist=$(psql_do -d tamri -c "SELECT string_agg(id::text, ',') FROM (SELECT id FROM packages WHERE deleted_at IS NULL ORDER BY random() LIMIT 500) s")
echo "{\"ids\":[$idlist]}" >"$work/ids.json"
n=$(api /build/packages/by-ids "@$work/ids.json" | "$py" -c 'import json,sys; print(len(json.load(sys.stdin)["data"]["data"] or []))')
times=()
for _ in $(seq 15); do
  times+=("$(curl -sS -o /dev/null -w '%{time_total}' -b "$jar" -H 'Content-Type: application/json' \
    -X POST --data-binary "@$work/ids.json" "$base/build/packages/by-ids")")
done
echo "by-ids, $n of 500 found: median $(echo "${times[*]}" | median) s over 15 runs (${times[*]})"
# The same lookup from a client that keeps its connection (one request at a time).
cat >"$work/ids.lua" <<LUA
wrk.method = "POST"
wrk.body = io.open("$work/ids.json"):read("*a")
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Cookie"] = "token=$token"
LUA
out=$(wrk -t1 -c1 -d5s --latency -s "$work/ids.lua" "$base/build/packages/by-ids")
echo "by-ids on one kept connection (wrk -t1 -c1 -d5s): p50 $(awk '$1 == "50%" {print $2}' <<<"$out"), p99 $(awk '$1 == "99%" {print $2}' <<<"$out")"

# Server-side statement times of single requests (no load), from PostgreSQL's own log.
echo "== statement durations in PostgreSQL for one request of each search above (none when it was answered without the database) and 3 lookups"
pglog=$PG_THROWAWAY_DIR/data/server.log
mark=$(wc -l <"$pglog")
psql_do -d postgres -c "ALTER SYSTEM SET log_min_duration_statement = 0" -c "SELECT pg_reload_conf()" >/dev/null
sleep 0.5
for b in "${search_bodies[@]}"; do
  curl -sS -o /dev/null -b "$jar" -H 'Content-Type: application/json' -X POST -d "$b" "$base/build/packages"
done
for _ in 1 2 3; do
  curl -sS -o /dev/null -b "$jar" -H 'Content-Type: application/json' -X POST \
    --data-binary "@$work/ids.json" "$base/build/packages/by-ids"
done
psql_do -d postgres -c "ALTER SYSTEM RESET log_min_duration_statement" -c "SELECT pg_reload_conf()" >/dev/null
tail -n +"$((mark + 1))" "$pglog" | grep -E 'duration: [0-9.]+ ms +(execute|statement)' |
  grep -v 'ALTER SYSTEM\|pg_reload_conf' | sed -E 's/^.*duration: ([0-9.]+ ms) +(execute [^:]*|statement): /\1  /' |
  cut -c1-220
echo "== load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$hold" = yes ]; then
  echo "holding; service $base, database: psql -h 127.0.0.1 -p $pgport -U postgres tamri; interrupt to stop"
  sleep infinity &
  pids+=($!)
  wait $! || true
fi
