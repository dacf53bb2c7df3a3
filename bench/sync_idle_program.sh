#!/usr/bin/env bash
# The idle sync cycle of the real program: `velvio --headless` on a catalogue of MEDIA items, all paired
# with records of the tests' stand-in sync server (tests/sync_server/stand_in.py, on loopback), nothing
# queued and nothing new on the server, sync started with 1-s cycles (VELVIO_SYNC_CYCLE_MS). Prints the
# CPU time per cycle of the sync task's thread (/proc's schedstat) and of the whole process (its user
# and system time) over CYCLES cycles, counted by the server's change polls.
#   bench/sync_idle_program.sh [MEDIA=1000000] [CYCLES=60]
# VELVIO_BINARY names another build of the program (to compare a build before a change).
set -u
media=${1:-1000000}
cycles=${2:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
binary=${VELVIO_BINARY:-$here/build/velvio}
[ -x "$binary" ] || { echo "no program at $binary (build it first: make build)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/sync-idle.XXXXXX")
server_pid=
program_pid=
finish() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

python3 "$here/tests/sync_server/stand_in.py" --port-file "$work/port" >"$work/server.txt" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
server="http://127.0.0.1:$port"
device=$(curl -s -X POST "$server/control/devices" -H 'Content-Type: application/json' -d '{"uuid":"uuid-bench"}' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')

# Starts the program on the data folder; sets program_pid and origin, and keeps its cookie in the jar.
start_program() {
  LOCALAPPDATA="$work/local" DISPLAY= VELVIO_SYNC_CYCLE_MS=1000 "$binary" --headless >"$work/program.txt" 2>&1 &
  program_pid=$!
  for _ in $(seq 600); do grep -q '^http' "$work/program.txt" && break; sleep 0.1; done
  local bootstrap
  bootstrap=$(grep -m1 '^http' "$work/program.txt")
  origin=$(echo "$bootstrap" | sed -E 's#^(http://[^/]+).*#\1#')
  curl -s -c "$work/jar" -o /dev/null "$bootstrap"
}
stop_program() {
  kill "$program_pid"
  wait "$program_pid" 2>/dev/null
  program_pid=
}

# The first start makes the catalogue; then it is filled while the program is not running.
start_program
stop_program
db=$(find "$work/local" -name velvio.db | head -1)
fill_start=$(date +%s)
sqlite3 "$db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $media)
INSERT INTO media (id, file_path, file_name, file_size, media_type)
SELECT i, '/library/' || (i / 1000) || '/' || i || '.jpg', i || '.jpg', 100, 'photo' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $media)
INSERT INTO sync_id_map (entity_type, local_id, remote_id) SELECT 'media', i, i FROM n;
INSERT OR REPLACE INTO settings (key, value) VALUES
  ('sync_server_url', '$server'), ('device_uuid', 'uuid-bench'), ('device_remote_id', '$device'),
  ('sync_enabled', 'true'), ('sync_initial_push_done', 'true'), ('sync_shared_root', '$work/Shared'),
  ('sync_last_change_id', '1');
SQL
echo "catalogue of $media media, all paired, made in $(( $(date +%s) - fill_start )) s"

start_program
curl -s -b "$work/jar" -X POST "$origin/_velvio/invoke/start_sync" -H "Origin: $origin" \
  -H 'Content-Type: application/json' -d '{}' >"$work/start.txt"

polls() { curl -s "$server/control/log" | python3 -c 'import json, sys; print(sum(1 for r in json.load(sys.stdin) if r["route"].startswith("/sync/changes")))'; }
sync_thread() { grep -l '^sync-task$' /proc/"$program_pid"/task/*/comm 2>/dev/null | head -1 | xargs -r dirname; }
cpu_ns() { awk '{ print $1 }' "$1/schedstat"; }
# The process's user and system time, of every thread that ran (in clock ticks, as nanoseconds).
process_cpu_ns() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.0f\n", ($12 + $13) * 1e9 / tick }' /proc/"$program_pid"/stat
}

# The first cycles (the task's count check, the first reads of the catalogue) are left out.
for _ in $(seq 600); do [ "$(polls)" -ge 3 ] && break; sleep 0.1; done
thread=$(sync_thread)
[ -n "$thread" ] || { echo "no sync task in the program (start_sync answered: $(cat "$work/start.txt"))" >&2; exit 1; }
polls_before=$(polls)
thread_before=$(cpu_ns "$thread")
process_before=$(process_cpu_ns)
while [ $(( $(polls) - polls_before )) -lt "$cycles" ]; do sleep 1; done
thread_after=$(cpu_ns "$thread")
process_after=$(process_cpu_ns)
done_cycles=$(( $(polls) - polls_before ))
python3 - "$media" "$done_cycles" "$thread_before" "$thread_after" "$process_before" "$process_after" <<'PY'
import sys
media, cycles, t0, t1, p0, p1 = map(int, sys.argv[1:])
print(f"idle cycle of the program, {media} media: sync task {(t1 - t0) / cycles / 1e6:.2f} ms CPU, "
      f"whole process {(p1 - p0) / cycles / 1e6:.2f} ms CPU (mean of {cycles} cycles)")
PY
