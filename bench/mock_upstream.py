"""A fixed-answer OpenAI-style upstream for the service benchmark: GET /v1/models answers a model
list, POST /v1/chat/completions a finished completion with usage, anything else 404. A chat body
with "stream": true is answered as an event stream instead: "bench_lines" chunks (default 20), the
first at once and the others "bench_interval_ms" apart (default 50), each carrying its send time
(CLOCK_MONOTONIC, ns) as "sent_ns=<n>" in its content, then a usage chunk and [DONE]. Keeps
connections alive and forks worker processes on one SO_REUSEPORT port, so that it outruns what it
is measured against. Usage: mock_upstream.py PORT [WORKERS]; prints "ready" once listening."""
import asyncio, json, os, signal, socket, sys, time

MODELS = json.dumps({"object": "list", "data": [
    {"id": name, "object": "model", "created": 1700000000, "owned_by": "openai"}
    for name in ("gpt-4o", "gpt-4o-mini", "gpt-4.1", "gpt-4.1-mini", "o3-mini")]}).encode()
CHAT = json.dumps({
    "id": "chatcmpl-bench", "object": "chat.completion", "created": 1700000000,
    "model": "gpt-4o-mini-2024-07-18",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello there."},
                 "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 12, "completion_tokens": 3, "total_tokens": 15}}).encode()


def answer(status, body):
    return (f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


ANSWERS = {("GET", "/v1/models"): answer("200 OK", MODELS),
           ("POST", "/v1/chat/completions"): answer("200 OK", CHAT)}
NOT_FOUND = answer("404 Not Found", b'{"error":"not found"}')


def stream_head(chunked):
    framing = "Transfer-Encoding: chunked" if chunked else "Connection: close"
    return (f"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            f"X-Accel-Buffering: no\r\n{framing}\r\n\r\n").encode()


def event(payload):
    return b"data: " + payload + b"\n\n"


def content_chunk():
    return event(b'{"id":"chatcmpl-bench","object":"chat.completion.chunk","choices":[{"index":0,'
                 b'"delta":{"content":"sent_ns=' + str(time.monotonic_ns()).encode() + b'"}}]}')


USAGE_CHUNK = event(b'{"id":"chatcmpl-bench","object":"chat.completion.chunk","choices":[],'
                    b'"usage":{"prompt_tokens":12,"completion_tokens":20,"total_tokens":32}}')
DONE = event(b"[DONE]")


class Http(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport, self.buffer, self.streaming = transport, b"", None

    def connection_lost(self, exc):
        if self.streaming:
            self.streaming.cancel()

    async def stream(self, lines, interval, chunked):
        def send(data):
            if self.transport.is_closing():
                raise asyncio.CancelledError
            self.transport.write(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)

        self.transport.write(stream_head(chunked))
        start = time.monotonic()
        for n in range(lines):
            # Paced from the start, so a late wake-up does not push every later line back.
            await asyncio.sleep(max(0.0, start + n * interval - time.monotonic()))
            send(content_chunk())
        send(USAGE_CHUNK + DONE)
        if chunked:
            self.transport.write(b"0\r\n\r\n")
        else:
            self.transport.close()
        self.streaming = None

    def data_received(self, data):
        self.buffer += data
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.buffer[:end].decode("latin-1").split("\r\n")
            length, close = 0, False
            for line in head[1:]:
                name, _, value = line.partition(":")
                name = name.strip().lower()
                if name == "content-length":
                    length = int(value)
                elif name == "connection" and value.strip().lower() == "close":
                    close = True
            if len(self.buffer) < end + 4 + length:
                return
            body = self.buffer[end + 4:end + 4 + length]
            self.buffer = self.buffer[end + 4 + length:]
            method, target, version = head[0].split(" ")[:3]
            if method == "POST" and b'"stream":true' in body.replace(b" ", b""):
                request = json.loads(body)
                lines = int(request.get("bench_lines", 20))
                interval = float(request.get("bench_interval_ms", 50)) / 1000
                # HTTP/1.0 (nginx by default) gets no chunked framing: the stream ends at close.
                self.streaming = asyncio.ensure_future(
                    self.stream(lines, interval, chunked=version == "HTTP/1.1"))
                return
            self.transport.write(ANSWERS.get((method, target.split("?")[0]), NOT_FOUND))
            if close:
                self.transport.close()
                return


def serve(listener):
    loop = asyncio.new_event_loop()
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.run_until_complete(loop.create_server(Http, sock=listener, backlog=4096))
    loop.run_forever()


def main():
    port = int(sys.argv[1])
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    children = []
    for _ in range(workers):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        listener.bind(("127.0.0.1", port))
        pid = os.fork()
        if pid == 0:
            serve(listener)
            os._exit(0)
        listener.close()
        children.append(pid)

    def stop(*_):
        for pid in children:
            os.kill(pid, signal.SIGTERM)
        for pid in children:
            os.waitpid(pid, 0)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("ready", flush=True)
    while True:
        signal.pause()


main()
