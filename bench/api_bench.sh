#!/usr/bin/env bash
# Load test of API routes with wrk against a running service. Starts nothing itself; the source
# list answers with the software sources the service has (add some first, for example ten with two
# URLs each, for a figure that includes their items), the build and task lists with the catalogue
# of bench/pipeline_seed.sh.
#   bench/api_bench.sh BASE_URL USER PASSWORD [DURATION] [CONNECTIONS]
# Example: bench/api_bench.sh http://127.0.0.1:8080 admin secret 15s 64
set -euo pipefail
base=${1:?base URL, e.g. http://127.0.0.1:8080}
user=${2:?user name}
password=${3:?password}
duration=${4:-15s}
conns=${5:-64}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }

token=$(curl -fsS -X POST -u "$user:$password" "$base/api/v1/auth/login" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
[ -n "$token" ] || { echo "login failed" >&2; exit 1; }

run() {
  local path=$1 auth=$2
  local args=(-t2 -c"$conns" -d"$duration" --latency)
  [ "$auth" = yes ] && args+=(-H "Cookie: token=$token")
  local out
  out=$(wrk "${args[@]}" "$base$path")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  local errors
  errors=$(awk '/Non-2xx|Socket errors/' <<<"$out")
  printf '%-28s %12s req/s   p99 %-10s %s\n' "$path" "$rps" "$p99" "$errors"
}

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before"
run /api/v1/platform/info no
run /api/v1/role/list yes
run "/api/v1/user/list" yes
run "/api/v1/repo/list?page=1&page_size=10" yes
# The pipeline lists (seed a catalogue first with bench/pipeline_seed.sh).
run "/api/v1/build/list" yes
run "/api/v1/task/list" yes
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
