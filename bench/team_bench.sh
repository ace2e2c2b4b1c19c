#!/usr/bin/env bash
# Team mode against file mode, in one run on one machine: metered plain chat calls per second at
# 32 connections through a Tallyrun whose store is the configuration file and through one whose
# store is a PostgreSQL 15 server on loopback (started here in a temporary directory, fsync on),
# both against the same fixed-answer mock upstream; then the charges per second the team store
# takes for one agent (every charge waits for that agent's row) and for 32 agents (only the
# team's settings row is shared); and the dashboard's spend analysis, grouped by the database,
# over a team log of 90 days (TEAM_BENCH_LOG_ENTRIES, default 50000) and of 2000 entries. Needs
# wrk and Debian's postgresql; stops every process it starts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
seconds=${TEAM_BENCH_SECONDS:-5}
connections=${TEAM_BENCH_CONNECTIONS:-32}
pg_bin=${TALLYRUN_PG_BINDIR:-/usr/lib/postgresql/15/bin}
for tool in wrk "$pg_bin/initdb"; do
  command -v "$tool" >/dev/null || [ -x "$tool" ] ||
    { echo "team benchmark skipped: $tool is not installed (scripts/install-deps)"; exit 0; }
done

dir=$(mktemp -d)
pg_dir=$(mktemp -d)
pids=()
as_owner=()
# The server's programs refuse to run as root: there they run as nobody, who owns their directory.
if [ "$(id -u)" -eq 0 ]; then
  chown nobody "$pg_dir"
  as_owner=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
cleanup() {
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  (cd "$pg_dir" && "${as_owner[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w stop) \
    >/dev/null 2>&1 || true
  rm -rf "$dir" "$pg_dir"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # wait_for URL [curl args...]: until it answers 2xx, for up to 30 s
  local url=$1; shift
  for _ in $(seq 300); do curl -fsS -o /dev/null "$@" "$url" 2>/dev/null && return 0; sleep 0.1; done
  echo "no answer from $url" >&2; return 1
}

pg_port=$(free_port)
(cd "$pg_dir" && "${as_owner[@]}" "$pg_bin/initdb" -D "$pg_dir/data" -U postgres -A trust -E UTF8 \
  --no-locale >/dev/null)
(cd "$pg_dir" && "${as_owner[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" \
  -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $pg_dir -c max_connections=200" -w start \
  >/dev/null)
conninfo() { echo "host=127.0.0.1 port=$pg_port user=postgres dbname=$1 sslmode=disable"; }
psql_run() { (cd "$pg_dir" && "${as_owner[@]}" "$pg_bin/psql" -X -q -d "$(conninfo postgres)" -c "$1"); }
for db in team_service team_one_agent team_many_agents team_serial team_members team_log_full \
  team_log_2000; do
  psql_run "CREATE DATABASE $db"
done

mock_port=$(free_port)
python3 "$root/bench/mock_upstream.py" "$mock_port" 4 > "$dir/mock.log" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$mock_port/v1/models"

key="tr-bench-$(python3 -c 'import secrets; print(secrets.token_hex(16))')"
# start_tallyrun NAME [VAR=VALUE...]: its proxy port in started_port. Not to be called in a
# command substitution: the pid must reach this shell's pids for the cleanup.
start_tallyrun() {
  local name=$1; shift
  local proxy_port dash_port
  proxy_port=$(free_port); dash_port=$(free_port)
  mkdir -p "$dir/$name/config" "$dir/$name/data"
  env REPL_ID=1 TALLYRUN_CONFIG_DIR="$dir/$name/config" XDG_DATA_HOME="$dir/$name/data" \
    TALLYRUN_LOCAL_API_KEY="$key" TALLYRUN_UPSTREAM_OPENAI="http://127.0.0.1:$mock_port" \
    PROXY_PORT="$proxy_port" PORT="$dash_port" "$@" \
    setsid "$build/tallyrun" > "$dir/$name/console.log" 2>&1 &
  pids+=($!)
  wait_for "http://127.0.0.1:$proxy_port/agents" -H "x-api-key: $key"
  started_port=$proxy_port
}
start_tallyrun file
file_port=$started_port
start_tallyrun team TALLYRUN_DATABASE_URL="$(conninfo team_service)" \
  TALLYRUN_TEAM_PASSPHRASE="bench passphrase"
team_port=$started_port

chat_body='{"model":"gpt-4o-mini","messages":[{"role":"user","content":"Say hello."}]}'
for mode in file team; do
  port_var="${mode}_port"; port=${!port_var}
  agent_id=$(curl -fsS -H "x-api-key: $key" -H 'Content-Type: application/json' \
    -d '{"name":"bench","provider":"openai","api_key":"sk-proj-bench0000000000000000000000000000","limit_usd":1000000000,"period":"monthly"}' \
    "http://127.0.0.1:$port/agents" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  url="http://127.0.0.1:$port/proxy/$agent_id/v1/chat/completions"
  # A warm-up, then the measured run.
  WRK_BODY="$chat_body" WRK_AUTH="Bearer $key" wrk -t2 -c"$connections" -d1s -s "$root/bench/wrk_report.lua" "$url" >/dev/null
  line=$(WRK_BODY="$chat_body" WRK_AUTH="Bearer $key" wrk -t2 -c"$connections" -d"${seconds}s" \
    --timeout 10s -s "$root/bench/wrk_report.lua" "$url" | tail -n 1)
  echo "{\"mode\":\"$mode\",\"result\":$line}" >> "$dir/service.jsonl"
done

"$build/bench/team_charges" "$(conninfo team_serial)" 1 1 "$seconds" > "$dir/charges.jsonl"
"$build/bench/team_charges" "$(conninfo team_one_agent)" 32 1 "$seconds" >> "$dir/charges.jsonl"
"$build/bench/team_charges" "$(conninfo team_many_agents)" 32 32 "$seconds" >> "$dir/charges.jsonl"
# Many members at once: MEMBERS processes (default 16) of 4 threads, each with agents of its own,
# all sharing the team's settings row. The first creates the team; the others join it.
members=${TEAM_BENCH_MEMBERS:-16}
"$build/bench/team_charges" "$(conninfo team_members)" 1 1 1 > /dev/null
member_pids=()
for m in $(seq "$members"); do
  "$build/bench/team_charges" "$(conninfo team_members)" 4 4 "$seconds" > "$dir/member-$m.json" &
  member_pids+=($!)
done
wait "${member_pids[@]}"
cat "$dir"/member-*.json > "$dir/members.jsonl"

log_entries=${TEAM_BENCH_LOG_ENTRIES:-50000}
"$build/bench/team_analysis" "$(conninfo team_log_full)" "$log_entries" > "$dir/analysis.jsonl"
"$build/bench/team_analysis" "$(conninfo team_log_2000)" 2000 >> "$dir/analysis.jsonl"

python3 - "$dir/service.jsonl" "$dir/charges.jsonl" "$connections" "$dir/members.jsonl" \
  "$dir/analysis.jsonl" <<'PY'
import json, sys
runs = {r["mode"]: r["result"] for r in map(json.loads, open(sys.argv[1]))}
print(f"\nmetered plain chat, {sys.argv[3]} connections   {'calls/s':>9}{'p50 ms':>9}{'p99 ms':>9}{'failed':>8}")
for mode in ("file", "team"):
    r = runs[mode]
    label = "file mode (config.json)" if mode == "file" else "team mode (PostgreSQL 15, loopback)"
    print(f"{label:<38}{r['rps']:>9.0f}{r['p50_us'] / 1000:>9.3f}{r['p99_us'] / 1000:>9.3f}{r['failed']:>8}")
print(f"team mode / file mode: {runs['team']['rps'] / runs['file']['rps']:.2f}")
print(f"\n{'team store charges':<38}{'charges/s':>9}")
for c in map(json.loads, open(sys.argv[2])):
    label = f"{c['threads']} threads, {c['agents']} agent{'s' if c['agents'] > 1 else ''}"
    print(f"{label:<38}{c['charges_per_s']:>9.0f}")
members = [json.loads(line) for line in open(sys.argv[4])]
total = sum(m["charges_per_s"] for m in members)
label = f"{len(members)} members x 4 threads, own agents"
print(f"{label:<38}{total:>9.0f}   (all members together)")
print(f"\n{'team spend analysis (GET /api/analysis)':<44}{'entries':>8}{'counted':>8}{'median ms':>10}{'max ms':>8}")
for a in map(json.loads, open(sys.argv[5])):
    print(f"{a['route']:<44}{a['entries']:>8}{a['in_range']:>8}{a['median_ms']:>10.2f}{a['max_ms']:>8.2f}")
PY
