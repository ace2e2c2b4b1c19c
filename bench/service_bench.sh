#!/usr/bin/env bash
# Measures the model-list route, a metered plain chat call and a streamed chat call three ways in
# one run: straight to a fixed-answer mock upstream, through nginx (one worker, no upstream
# keep-alive) and through Tallyrun (the Release build in build-bench/, hosted mode, a document
# holding 2000 log entries). Prints requests/s, p50/p99 latency and the p50 each proxy adds; for
# streams the time to the first event and each line's latency at 100 concurrent streams; Tallyrun's
# resident memory idle and with 1000 streams open; and the floor for metered calls: one atomic
# rewrite of the same document. Needs wrk and nginx; stops every process it starts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
seconds=${SERVICE_BENCH_SECONDS:-5}
connections=(1 32 256)
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "service benchmark skipped: $tool is not installed (scripts/install-deps)"; exit 0; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

dir=$(mktemp -d)
pids=()
cleanup() {
  # Tallyrun runs in a session of its own, so its dashboard child goes with it.
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # wait_for URL [curl args...]: until it answers 2xx, for up to 15 s
  local url=$1; shift
  for _ in $(seq 150); do curl -fsS -o /dev/null "$@" "$url" 2>/dev/null && return 0; sleep 0.1; done
  echo "no answer from $url" >&2; return 1
}

mock_port=$(free_port); nginx_port=$(free_port); proxy_port=$(free_port); dash_port=$(free_port)
key="tr-bench-$(python3 -c 'import secrets; print(secrets.token_hex(16))')"
export XDG_DATA_HOME="$dir/data"
mkdir -p "$dir/config" "$dir/nginx" "$XDG_DATA_HOME"

# The document: 20 agents and a full log, left by the store benchmark, which also times the floor
# for a metered call: rewriting the file's bytes atomically (write, fsync, rename, directory
# fsync), and beside it a save that writes the whole text anew.
BENCH_CONFIG_DIR="$dir/config" "$build/bench/store_bench" \
  --benchmark_filter='BM_rewrite_document|BM_rewrite_bytes' --benchmark_format=json > "$dir/store.json"
read -r floor_ms full_save_ms < <(python3 -c '
import json, sys
times = {b["name"].split("/")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
print(times["BM_rewrite_bytes"], times["BM_rewrite_document"])' "$dir/store.json")

python3 "$root/bench/mock_upstream.py" "$mock_port" 4 > "$dir/mock.log" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$mock_port/v1/models"

cat > "$dir/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location /proxy/ {
      rewrite ^/proxy/[^/]+(/.*)\$ \$1 break;
      proxy_pass http://127.0.0.1:$mock_port;
    }
  }
}
CONF
"$nginx_bin" -p "$dir/nginx" -c "$dir/nginx/nginx.conf" 2>"$dir/nginx/stderr.log" &
pids+=($!)

REPL_ID=1 TALLYRUN_CONFIG_DIR="$dir/config" TALLYRUN_LOCAL_API_KEY="$key" \
  TALLYRUN_UPSTREAM_OPENAI="http://127.0.0.1:$mock_port" PROXY_PORT="$proxy_port" PORT="$dash_port" \
  setsid "$build/tallyrun" > "$dir/tallyrun.log" 2>&1 &
tallyrun_pid=$!
pids+=("$tallyrun_pid")
wait_for "http://127.0.0.1:$proxy_port/agents" -H "x-api-key: $key"

agent_id=$(curl -fsS -H "x-api-key: $key" -H 'Content-Type: application/json' \
  -d '{"name":"bench","provider":"openai","api_key":"sk-proj-bench0000000000000000000000000000","limit_usd":1000000000,"period":"monthly"}' \
  "http://127.0.0.1:$proxy_port/agents" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
wait_for "http://127.0.0.1:$nginx_port/proxy/$agent_id/v1/models"
wait_for "http://127.0.0.1:$proxy_port/proxy/$agent_id/v1/models" -H "Authorization: Bearer $key"
sleep 1
idle_rss=$(awk '/^VmRSS/ {print $2, $3}' "/proc/$tallyrun_pid/status")

chat_body='{"model":"gpt-4o-mini","messages":[{"role":"user","content":"Say hello."}]}'
run_wrk() {  # run_wrk TARGET ROUTE CONNECTIONS URL
  # Few load threads (BENCH_CORES, default 2), so that wrk leaves the CPU to the servers under
  # test even on a small machine.
  local cores=${BENCH_CORES:-2} threads body="" close=""
  threads=$(( $3 < cores ? $3 : cores ))
  [ "$2" = chat ] && body=$chat_body
  # The proxies open a connection to the mock per call; this row shows what that costs the mock.
  [ "$1" = direct-new-conn ] && close=1
  local line
  line=$(WRK_BODY="$body" WRK_CLOSE="$close" WRK_AUTH="Bearer $key" wrk -t"$threads" -c"$3" -d"${seconds}s" \
    --timeout 10s -s "$root/bench/wrk_report.lua" "$4" | tail -n 1)
  echo "{\"target\":\"$1\",\"route\":\"$2\",\"connections\":$3,\"result\":$line}" >> "$dir/runs.jsonl"
}
for route in models chat; do
  path=/v1/models; [ "$route" = chat ] && path=/v1/chat/completions
  for c in "${connections[@]}"; do
    run_wrk direct "$route" "$c" "http://127.0.0.1:$mock_port$path"
    run_wrk direct-new-conn "$route" "$c" "http://127.0.0.1:$mock_port$path"
    run_wrk nginx "$route" "$c" "http://127.0.0.1:$nginx_port/proxy/$agent_id$path"
    run_wrk tallyrun "$route" "$c" "http://127.0.0.1:$proxy_port/proxy/$agent_id$path"
  done
done
# Streamed chat calls: the time to the first event (one call at a time), each line's latency with
# 100 streams open (20 lines 100 ms apart, each call followed by the next, so that calls end and
# are metered meanwhile; measured by a C++ client, whose own delays are far below the Python
# client's), and Tallyrun's resident memory while 1000 streams are open. A line's p99 moves by
# tenths of a millisecond from one run to the next on a shared machine, for the mock and nginx as
# much as for Tallyrun: the three are measured in turn, STREAM_ROUNDS times (default 3), and the
# table shows each round and the median of what each proxy adds.
target_url() {
  case $1 in
    direct) echo "http://127.0.0.1:$mock_port/v1/chat/completions" ;;
    nginx) echo "http://127.0.0.1:$nginx_port/proxy/$agent_id/v1/chat/completions" ;;
    tallyrun) echo "http://127.0.0.1:$proxy_port/proxy/$agent_id/v1/chat/completions" ;;
  esac
}
stream_client="$root/bench/stream_client.py"
for target in direct nginx tallyrun; do
  first=$(python3 "$stream_client" ttfb "$(target_url "$target")" "Bearer $key" 200)
  echo "{\"target\":\"$target\",\"first\":$first}" >> "$dir/first.jsonl"
done
for round in $(seq "${STREAM_ROUNDS:-3}"); do
  for target in direct nginx tallyrun; do
    lines=$("$build/bench/stream_lines" "$(target_url "$target")" "Bearer $key" 100 "$seconds")
    echo "{\"target\":\"$target\",\"round\":$round,\"lines\":$lines}" >> "$dir/streams.jsonl"
  done
done
held=$(python3 "$stream_client" hold "http://127.0.0.1:$proxy_port/proxy/$agent_id/v1/chat/completions" \
  "Bearer $key" 1000 "$tallyrun_pid")

logged=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["logs"]))' "$dir/config/config.json")

python3 - "$dir/runs.jsonl" "$idle_rss" "$floor_ms" "$logged" "$dir/streams.jsonl" "$held" \
  "$full_save_ms" "$dir/first.jsonl" <<'PY'
import json, statistics, sys
runs = [json.loads(line) for line in open(sys.argv[1])]
direct = {(r["route"], r["connections"]): r["result"] for r in runs if r["target"] == "direct"}
print()
print(f"{'route':<8}{'conns':>6}  {'target':<16}{'req/s':>10}{'p50 ms':>9}{'p99 ms':>9}"
      f"{'+p50 ms':>9}{'failed':>8}")
for r in runs:
    res, base = r["result"], direct[(r["route"], r["connections"])]
    added = "" if r["target"].startswith("direct") else f"{(res['p50_us'] - base['p50_us']) / 1000:.3f}"
    print(f"{r['route']:<8}{r['connections']:>6}  {r['target']:<16}{res['rps']:>10.0f}"
          f"{res['p50_us'] / 1000:>9.3f}{res['p99_us'] / 1000:>9.3f}{added:>9}{res['failed']:>8}")
firsts = {f["target"]: f["first"] for f in map(json.loads, open(sys.argv[8]))}
streams = [json.loads(line) for line in open(sys.argv[5])]
print(f"\n{'streamed chat':<16}{'first p50':>10}{'+p50':>8}{'failed':>8}   (ms; one call at a time)")
for target, first in firsts.items():
    added = "" if target == "direct" else f"{(first['p50_us'] - firsts['direct']['p50_us']) / 1000:.3f}"
    print(f"{target:<16}{first['p50_us'] / 1000:>10.3f}{added:>8}{first['failed']:>8}")
print(f"\n{'lines, 100 open':<16}{'round':>6}{'line p50':>10}{'line p90':>10}{'line p99':>10}"
      f"{'+p99':>8}{'lines':>8}{'calls':>7}{'failed':>8}   (ms)")
added_p99 = {}
for s in streams:
    lines = s["lines"]
    base = next(b["lines"] for b in streams if b["target"] == "direct" and b["round"] == s["round"])
    direct = s["target"] == "direct"
    if not direct:
        added_p99.setdefault(s["target"], []).append((lines["p99_us"] - base["p99_us"]) / 1000)
    add_line = "" if direct else f"{added_p99[s['target']][-1]:.3f}"
    print(f"{s['target']:<16}{s['round']:>6}{lines['p50_us'] / 1000:>10.3f}"
          f"{lines['p90_us'] / 1000:>10.3f}{lines['p99_us'] / 1000:>10.3f}{add_line:>8}"
          f"{lines['lines']:>8}{lines['calls']:>7}{lines['failed']:>8}")
for target, values in added_p99.items():
    print(f"{target}: median p99 added per line {statistics.median(values):.3f} ms"
          f" (rounds: {', '.join(f'{v:.3f}' for v in values)})")
held = json.loads(sys.argv[6])
print(f"\ntallyrun resident memory with {held['open']} streams open: {held['rss_kb'] / 1024:.1f} MB"
      f" ({held['failed']} failed to open)")
floor_ms = float(sys.argv[3])
full_save_ms = float(sys.argv[7])
print(f"\ntallyrun idle resident memory (VmRSS): {sys.argv[2]}")
print(f"floor for metered calls (atomic rewrite of the file's bytes: write, fsync, rename,"
      f" directory fsync): {floor_ms:.3f} ms = {1000 / floor_ms:.0f} calls/s;"
      f" a save writing the whole text anew: {full_save_ms:.3f} ms")
for r in runs:
    if r["target"] == "tallyrun" and r["route"] == "chat":
        share = r["result"]["rps"] * floor_ms / 1000
        print(f"metered chat, {r['connections']:>3} connections: {r['result']['rps']:.0f} calls/s"
              f" = {100 * share:.0f}% of the floor's rate")
print(f"log entries in the document after the run: {sys.argv[4]}")
PY
