#!/usr/bin/env bash
# Fills the database of a service with a catalogue of builds and tasks for bench/api_bench.sh.
#   bench/pipeline_seed.sh PGHOST PGPORT DBNAME [BUILDS] [TASKS]
# Example (scripts/dev.sh's database): bench/pipeline_seed.sh 127.0.0.1 55432 tamri 10000 200000
# The service must have started once (it creates the tables). Run it while the service is
# stopped, or restart the service afterwards: the service remembers list totals between requests
# and does not see rows written behind its back. Earlier seeded rows (builds named "bench-…" and
# their tasks) are replaced.
set -euo pipefail
host=${1:?PostgreSQL host}
port=${2:?PostgreSQL port}
dbname=${3:?database name}
builds=${4:-10000}
tasks=${5:-200000}
[[ $builds =~ ^[0-9]+$ && $tasks =~ ^[0-9]+$ && $builds -gt 0 ]] || {
  echo "BUILDS and TASKS are whole numbers, BUILDS > 0" >&2
  exit 2
}

psql -h "$host" -p "$port" -U postgres -d "$dbname" -v ON_ERROR_STOP=1 -qtAX \
  -v builds="$builds" -v tasks="$tasks" <<'SQL'
BEGIN;
DELETE FROM task WHERE build_id IN (SELECT id FROM builds WHERE build_name LIKE 'bench-%');
DELETE FROM builds WHERE build_name LIKE 'bench-%';
-- Creators and triggers cycle through the existing accounts.
INSERT INTO builds (created_at, updated_at, creator_uuid, build_type, build_name, build_desc,
                    architectures, rpm_repo_id, package_list, package_list_ids, image_project,
                    image_repo, image_tag, sync_latest, maintainer, build_content,
                    enable_auto_delete, retain_count, timezone, charset, with_rpm, template_id,
                    base_build_id, enable_auto_build, need_rebuild, dockerfile_commands)
SELECT now() - g * interval '1 minute', now() - g * interval '1 minute',
       u.a[1 + g % cardinality(u.a)], 1 + g % 2, 'bench-' || g, 'seeded',
       '["x86_64","aarch64"]', '[]', '[]', '[]', 'bench', 'bench-' || g, 'v' || g, false, '',
       repeat('RUN true' || chr(10), 40), false, 5, '', '', g % 4 = 0, '', 0, false, false, '[]'
FROM generate_series(1, :builds) AS g, (SELECT array_agg(uuid ORDER BY uuid) AS a FROM users) u;
-- Tasks spread round-robin over the builds, oldest first; statuses 3, 4 and 5.
INSERT INTO task (created_at, updated_at, uuid, task_status, trigger_id, build_id, start_time,
                  end_time, duration, message, test_result, sign_success)
SELECT now() - (:tasks - g) * interval '1 second', now() - (:tasks - g) * interval '1 second',
       gen_random_uuid(), 3 + g % 3, u.a[1 + g % cardinality(u.a)],
       b.a[1 + g % cardinality(b.a)],
       now() - (:tasks - g) * interval '1 second' - interval '5 minutes',
       now() - (:tasks - g) * interval '1 second', '5m0s', '任务已完成', '', '签名成功'
FROM generate_series(1, :tasks) AS g,
     (SELECT array_agg(uuid ORDER BY uuid) AS a FROM users) u,
     (SELECT array_agg(id ORDER BY id) AS a FROM builds WHERE build_name LIKE 'bench-%') b;
COMMIT;
ANALYZE builds;
ANALYZE task;
SQL
echo "seeded $builds builds and $tasks tasks into $dbname"
