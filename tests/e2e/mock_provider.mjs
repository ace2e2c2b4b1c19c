// An OpenAI-compatible provider for the browser test, on 127.0.0.1 at an ephemeral port: every
// POST to a path ending in /chat/completions gets a fixed, metered answer; every request is
// kept so the test can check what the proxy forwarded.
import { createServer } from 'node:http';

export const USAGE = { prompt_tokens: 1000, completion_tokens: 500, total_tokens: 1500 };

export async function start_mock_provider() {
  const requests = [];
  const server = createServer((request, response) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      requests.push({ method: request.method, url: request.url, headers: request.headers, body });
      if (request.method !== 'POST' || !request.url.endsWith('/chat/completions')) {
        response.writeHead(404, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify({ error: { message: 'not found' } }));
        return;
      }
      let model = 'unknown';
      try {
        model = JSON.parse(body).model ?? model;
      } catch {
        // A body the proxy mangled shows in the test's checks of `requests`.
      }
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify({
        id: 'chatcmpl-mock', object: 'chat.completion', created: 1, model,
        choices: [{ index: 0, message: { role: 'assistant', content: 'hello' }, finish_reason: 'stop' }],
        usage: USAGE,
      }));
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
