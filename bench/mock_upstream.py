"""A fixed-answer OpenAI-style upstream for the service benchmark: GET /v1/models answers a model
list, POST /v1/chat/completions a finished completion with usage, anything else 404. Keeps
connections alive and forks worker processes on one SO_REUSEPORT port, so that it outruns what it
is measured against. Usage: mock_upstream.py PORT [WORKERS]; prints "ready" once listening."""
import asyncio, json, os, signal, socket, sys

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


class Http(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport, self.buffer = transport, b""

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
            self.buffer = self.buffer[end + 4 + length:]
            method, target = head[0].split(" ")[:2]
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
