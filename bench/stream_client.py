"""Load client for streamed chat calls against bench/mock_upstream.py, straight or through a proxy.
Each line the mock sends carries its send time (CLOCK_MONOTONIC), so a line's latency is measured
end to end on this machine. Prints one JSON line.

  stream_client.py ttfb URL AUTH CALLS            one call at a time, 30 ms apart: time to the first
                                                  event line
  stream_client.py lines URL AUTH STREAMS SECONDS STREAMS calls at once (20 lines 100 ms apart),
                                                  each followed by the next until SECONDS are up:
                                                  latency of every line (the service benchmark
                                                  uses bench/stream_lines.cpp for this instead)
  stream_client.py hold URL AUTH STREAMS PID      opens STREAMS slow calls, waits for the first line
                                                  of each, then reads PID's resident memory
"""
import asyncio, json, re, sys, time
from urllib.parse import urlsplit

SENT = re.compile(rb"sent_ns=(\d+)")


def percentile(values, p):
    if not values:
        return 0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


async def open_stream(url, auth, lines, interval_ms):
    """Sends the call; returns (reader, writer, chunked, sent_at_ns) once the answer's head is in."""
    parts = urlsplit(url)
    body = json.dumps({"model": "gpt-4o-mini", "stream": True, "bench_lines": lines,
                       "bench_interval_ms": interval_ms,
                       "messages": [{"role": "user", "content": "Count."}]}).encode()
    reader, writer = await asyncio.open_connection(parts.hostname, parts.port)
    head = (f"POST {parts.path} HTTP/1.1\r\nHost: {parts.hostname}:{parts.port}\r\n"
            f"Authorization: {auth}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    sent_at = time.monotonic_ns()
    writer.write(head + body)
    status = await reader.readline()
    if b" 200 " not in status:
        writer.close()
        raise RuntimeError(f"answered {status!r}")
    chunked = False
    while (line := await reader.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode("latin-1").partition(":")
        if name.strip().lower() == "transfer-encoding" and "chunked" in value.lower():
            chunked = True
    return reader, writer, chunked, sent_at


async def body_pieces(reader, chunked):
    """Yields the body as it arrives, without the chunked framing."""
    while True:
        if chunked:
            size = int((await reader.readline()).split(b";")[0], 16)
            if size == 0:
                return
            piece = (await reader.readexactly(size + 2))[:-2]
        else:
            piece = await reader.read(65536)
            if not piece:
                return
        yield piece


async def event_lines(reader, chunked):
    """Yields (line, arrival time in ns) for each complete line."""
    pending = b""
    async for piece in body_pieces(reader, chunked):
        arrived = time.monotonic_ns()
        pending += piece
        *complete, pending = pending.split(b"\n")
        for line in complete:
            yield line, arrived


async def ttfb(url, auth, calls):
    samples, failed = [], 0
    for _ in range(calls):
        # Apart enough that the last call's metering has finished: this is one call's latency.
        await asyncio.sleep(0.03)
        try:
            reader, writer, chunked, sent_at = await open_stream(url, auth, 1, 0)
            async for line, arrived in event_lines(reader, chunked):
                if line.startswith(b"data: "):
                    samples.append((arrived - sent_at) / 1000)
                    break
            writer.close()
        except (OSError, RuntimeError, asyncio.IncompleteReadError):
            failed += 1
    return {"p50_us": percentile(samples, 50), "p99_us": percentile(samples, 99),
            "calls": len(samples), "failed": failed}


async def lines(url, auth, streams, seconds):
    latencies, finished, failed = [], 0, 0
    deadline = time.monotonic() + seconds

    async def worker(index):
        nonlocal finished, failed
        # Staggered starts, so that calls end (and are metered) while others are mid-stream.
        await asyncio.sleep(index * 1.0 / streams)
        while time.monotonic() < deadline:
            try:
                reader, writer, chunked, _ = await open_stream(url, auth, 20, 100)
                async for line, arrived in event_lines(reader, chunked):
                    if found := SENT.search(line):
                        latencies.append((arrived - int(found.group(1))) / 1000)
                writer.close()
                finished += 1
            except (OSError, RuntimeError, asyncio.IncompleteReadError):
                failed += 1
                await asyncio.sleep(0.1)

    await asyncio.gather(*(worker(i) for i in range(streams)))
    return {"p50_us": percentile(latencies, 50), "p90_us": percentile(latencies, 90),
            "p99_us": percentile(latencies, 99), "lines": len(latencies), "calls": finished,
            "failed": failed}


def resident_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


async def hold(url, auth, streams, pid):
    opened, failed, writers = 0, 0, []

    async def one():
        nonlocal opened, failed
        try:
            reader, writer, chunked, _ = await open_stream(url, auth, 60, 1000)
            writers.append(writer)
            async for line, _ in event_lines(reader, chunked):
                if line.startswith(b"data: "):
                    opened += 1
                    return reader
        except (OSError, RuntimeError, asyncio.IncompleteReadError):
            failed += 1

    # Opened in batches, as clients would arrive, rather than as one burst of SYNs.
    for start in range(0, streams, 100):
        await asyncio.gather(*(one() for _ in range(start, min(streams, start + 100))))
    await asyncio.sleep(1)
    rss = resident_kb(pid)
    for writer in writers:
        writer.close()
    return {"rss_kb": rss, "open": opened, "failed": failed}


def main():
    command, url, auth = sys.argv[1], sys.argv[2], sys.argv[3]
    if command == "ttfb":
        result = asyncio.run(ttfb(url, auth, int(sys.argv[4])))
    elif command == "lines":
        result = asyncio.run(lines(url, auth, int(sys.argv[4]), float(sys.argv[5])))
    else:
        result = asyncio.run(hold(url, auth, int(sys.argv[4]), int(sys.argv[5])))
    print(json.dumps(result))


main()
