"""The same transaction as the store's record_request, in Python's standard json module: load the
whole document, append a log entry and charge the agent, save through a private temporary file
with fsync and an atomic rename. Prints milliseconds per cycle."""
import json, os, sys, time, uuid

path = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0

def cycle():
    with open(path, "r", encoding="utf-8") as f:
        doc = json.load(f)
    doc["logs"].append({"timestamp": "2026-12-01T10:00:00.123456+00:00",
                        "agent_id": doc["agents"][0]["id"], "model": "gpt-4o-mini-2024-07-18",
                        "tokens": 1530, "input_tokens": 1200, "output_tokens": 330,
                        "cost": 0.000378, "status": "success", "stop_reason": "stop",
                        "pricing": "default"})
    doc["logs"] = doc["logs"][-2000:]
    doc["agents"][0]["spent_usd"] = round(doc["agents"][0]["spent_usd"] + 0.000378, 8)
    tmp = f"{path}.{os.getpid()}.{uuid.uuid4().hex}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, separators=(",", ":"))
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fd = os.open(os.path.dirname(path) or ".", os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)

count, start = 0, time.perf_counter()
while time.perf_counter() - start < seconds:
    cycle()
    count += 1
print(f"{(time.perf_counter() - start) / count * 1000:.3f}")
