// The official OpenAI and Anthropic SDKs against the real tallyrun executable in front of the
// mock provider: plain and streamed calls through the proxy, each checked in the configuration
// file afterwards (its log entry, its tokens and cost) and in what the provider received; and the
// Vercel AI SDK's default OpenAI provider, which speaks the Responses API.
// Run with Node's test runner; TALLYRUN_E2E_EXECUTABLE names the tallyrun executable:
//   TALLYRUN_E2E_EXECUTABLE=<tallyrun> node --test sdk_clients.test.mjs
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import {
  MESSAGE_STREAM_USAGE, MESSAGE_USAGE, REFUSED_MODEL, RESPONSES_STREAM_USAGE, RESPONSES_USAGE, STREAM_TEXT,
  STREAM_USAGE, USAGE, start_mock_provider,
} from './mock_provider.mjs';
import { start_tallyrun } from './tallyrun_process.mjs';

let OpenAI;
let Anthropic;
let ai;
let createOpenAI;
try {
  ({ default: OpenAI } = await import('openai'));
  ({ default: Anthropic } = await import('@anthropic-ai/sdk'));
  ai = await import('ai');
  ({ createOpenAI } = await import('@ai-sdk/openai'));
} catch {
  throw new Error('openai, @anthropic-ai/sdk, ai or @ai-sdk/openai is missing in tests/e2e/node_modules: '
                  + 'run scripts/install-deps');
}

const executable = process.env.TALLYRUN_E2E_EXECUTABLE;
if (!executable) throw new Error('set TALLYRUN_E2E_EXECUTABLE to the tallyrun executable');

const LOCAL_KEY = 'tr-local-sdk-e2e-5a4b3c2d1e0f';
const OPENAI_KEY = 'sk-mock-openai-key-0a1b2c3d4e5f';
const ANTHROPIC_KEY = 'sk-ant-mock-key-6f7e8d9c0b1a';
const OPENAI_MODEL = 'gpt-4o-mini-2024-07-18';
const ANTHROPIC_MODEL = 'claude-sonnet-4-20250514';
// Rates of the built-in table that govern the two models, USD per 1000 tokens.
const RATES = { [OPENAI_MODEL]: [0.00015, 0.0006], [ANTHROPIC_MODEL]: [0.003, 0.015] };
const CACHE_READ_MULT = 0.1;
const CACHE_WRITE_MULT = 1.25;

const config_dir = mkdtempSync(join(tmpdir(), 'tallyrun-sdk-e2e-'));
let mock = null;
let tallyrun = null;
const agents = {};

function expected_cost(model, input, output, cache_read = 0, cache_creation = 0) {
  const [rate_in, rate_out] = RATES[model];
  const cost = input / 1000 * rate_in + output / 1000 * rate_out + cache_read / 1000 * rate_in * CACHE_READ_MULT
             + cache_creation / 1000 * rate_in * CACHE_WRITE_MULT;
  return Number(cost.toFixed(8));
}

function read_config() {
  return JSON.parse(readFileSync(join(config_dir, 'config.json'), 'utf8'));
}

// The log entries written after the first `seen` ones; a streamed call's entry may land a moment
// after the client has read the end of the stream, so this waits for `count` of them.
async function entries_after(seen, count) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const logs = read_config().logs;
    if (logs.length >= seen + count) return logs.slice(seen);
    if (Date.now() > deadline) {
      assert.fail(`expected ${count} new log entries after ${seen}, found ${logs.length - seen}`);
    }
    await new Promise((done) => setTimeout(done, 50));
  }
}

function check_entry(entry, { agent, model, input, output, cache_read = 0, cache_creation = 0 }) {
  assert.equal(entry.agent_id, agent.id);
  assert.equal(entry.model, model);
  assert.equal(entry.status, 'success');
  assert.equal(entry.input_tokens, input);
  assert.equal(entry.output_tokens, output);
  assert.equal(entry.tokens, input + output);
  if (cache_read || cache_creation) {
    assert.equal(entry.cache_read_tokens, cache_read);
    assert.equal(entry.cache_creation_tokens, cache_creation);
  } else {
    assert.ok(!('cache_read_tokens' in entry) && !('cache_creation_tokens' in entry), JSON.stringify(entry));
  }
  assert.equal(entry.pricing, 'default');
  const cost = expected_cost(model, input, output, cache_read, cache_creation);
  assert.ok(Math.abs(entry.cost - cost) < 5e-9, `cost ${entry.cost}, expected ${cost}`);
}

async function create_agent(body) {
  const answer = await fetch(`http://127.0.0.1:${tallyrun.proxy}/agents`, {
    method: 'POST',
    headers: { 'x-api-key': LOCAL_KEY, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const text = await answer.text();
  assert.equal(answer.status, 201, text);
  const record = JSON.parse(text);
  assert.ok(!text.includes(body.api_key), 'the management API answered the whole provider key');
  return record;
}

const openai_client = () => new OpenAI({
  baseURL: `http://127.0.0.1:${tallyrun.proxy}/proxy/${agents.openai.id}/v1`, apiKey: LOCAL_KEY, maxRetries: 0,
});
// The headers of each request the Anthropic SDK sends, to compare with what the provider received.
const anthropic_sent = [];
const anthropic_client = () => new Anthropic({
  baseURL: `http://127.0.0.1:${tallyrun.proxy}/proxy/${agents.anthropic.id}`, apiKey: LOCAL_KEY, maxRetries: 0,
  fetch: (url, init) => {
    anthropic_sent.push(new Headers(init?.headers));
    return fetch(url, init);
  },
});
const last_forwarded = () => JSON.parse(mock.requests.at(-1).body);

before(async () => {
  mock = await start_mock_provider();
  // start_tallyrun hands this process's environment to the executable.
  process.env.TALLYRUN_UPSTREAM_OPENAI = `http://127.0.0.1:${mock.port}`;
  process.env.TALLYRUN_UPSTREAM_ANTHROPIC = `http://127.0.0.1:${mock.port}`;
  tallyrun = await start_tallyrun(resolve(executable), { config_dir, local_key: LOCAL_KEY });
  agents.openai = await create_agent({ name: 'SDK openai', provider: 'openai', api_key: OPENAI_KEY, limit_usd: 10 });
  agents.anthropic = await create_agent({
    name: 'SDK anthropic', provider: 'anthropic', api_key: ANTHROPIC_KEY, limit_usd: 10,
  });
});

after(async () => {
  try {
    await tallyrun?.stop();
  } finally {
    await mock?.close();
    rmSync(config_dir, { recursive: true, force: true });
  }
});

test('OpenAI SDK: plain chat completion is relayed and metered', async () => {
  const seen = read_config().logs.length;
  const completion = await openai_client().chat.completions.create({
    model: OPENAI_MODEL, messages: [{ role: 'user', content: 'hi' }],
  });
  assert.equal(completion.choices[0].message.content, 'hello');
  assert.deepEqual(completion.usage, USAGE);
  assert.equal(last_forwarded().model, OPENAI_MODEL);
  const [entry] = await entries_after(seen, 1);
  check_entry(entry, {
    agent: agents.openai, model: OPENAI_MODEL, input: USAGE.prompt_tokens, output: USAGE.completion_tokens,
  });
});

test('OpenAI SDK: streamed chat arrives whole and is metered from the usage the proxy asked for', async () => {
  const seen = read_config().logs.length;
  const stream = await openai_client().chat.completions.create({
    model: OPENAI_MODEL, messages: [{ role: 'user', content: 'hi' }], stream: true,
  });
  let text = '';
  const usages = [];
  // The common loop: every chunk has a first choice, since the client did not ask for usage.
  for await (const chunk of stream) {
    text += chunk.choices[0].delta.content ?? '';
    if (chunk.usage) usages.push(chunk.usage);
  }
  assert.equal(text, STREAM_TEXT.join(''));
  // The proxy asked for usage and kept the usage chunk to itself.
  assert.equal(last_forwarded().stream_options?.include_usage, true);
  assert.deepEqual(usages, []);
  const [entry] = await entries_after(seen, 1);
  check_entry(entry, {
    agent: agents.openai, model: OPENAI_MODEL, input: STREAM_USAGE.prompt_tokens,
    output: STREAM_USAGE.completion_tokens,
  });
});

const message_params = { model: ANTHROPIC_MODEL, max_tokens: 64, messages: [{ role: 'user', content: 'hi' }] };
const cache_counts = (usage) => ({
  input: usage.input_tokens, output: usage.output_tokens, cache_read: usage.cache_read_input_tokens,
  cache_creation: usage.cache_creation_input_tokens,
});

test('Anthropic SDK: plain message is relayed and metered with its cache counts', async () => {
  const seen = read_config().logs.length;
  const reply = await anthropic_client().messages.create(message_params);
  assert.deepEqual(reply.content, [{ type: 'text', text: 'hello' }]);
  assert.deepEqual(reply.usage, MESSAGE_USAGE);
  // The client's own anthropic-version goes through unchanged.
  const version = anthropic_sent.at(-1).get('anthropic-version');
  assert.ok(version, 'the SDK sends anthropic-version');
  assert.equal(mock.requests.at(-1).headers['anthropic-version'], version);
  const [entry] = await entries_after(seen, 1);
  check_entry(entry, { agent: agents.anthropic, model: ANTHROPIC_MODEL, ...cache_counts(MESSAGE_USAGE) });
});

test('Anthropic SDK: messages.stream accumulates the message and the stream is metered', async () => {
  const seen = read_config().logs.length;
  const stream = anthropic_client().messages.stream(message_params);
  let text = '';
  stream.on('text', (piece) => { text += piece; });
  const final = await stream.finalMessage();
  assert.equal(text, STREAM_TEXT.join(''));
  assert.deepEqual(final.content.map(({ type, text: block_text }) => ({ type, text: block_text })),
                   [{ type: 'text', text: STREAM_TEXT.join('') }]);
  assert.equal(final.stop_reason, 'end_turn');
  assert.equal(final.usage.output_tokens, MESSAGE_STREAM_USAGE.output_tokens);
  assert.equal(final.usage.cache_read_input_tokens, MESSAGE_STREAM_USAGE.cache_read_input_tokens);
  const [entry] = await entries_after(seen, 1);
  check_entry(entry, { agent: agents.anthropic, model: ANTHROPIC_MODEL, ...cache_counts(MESSAGE_STREAM_USAGE) });
});

test('Anthropic SDK: create({stream: true}) relays every event in order and is metered', async () => {
  const seen = read_config().logs.length;
  const stream = await anthropic_client().messages.create({ ...message_params, stream: true });
  const types = [];
  let text = '';
  for await (const event of stream) {
    types.push(event.type);
    if (event.type === 'content_block_delta') text += event.delta.text;
  }
  assert.deepEqual(types, [
    'message_start', 'content_block_start', ...STREAM_TEXT.map(() => 'content_block_delta'), 'content_block_stop',
    'message_delta', 'message_stop',
  ]);
  assert.equal(text, STREAM_TEXT.join(''));
  const [entry] = await entries_after(seen, 1);
  check_entry(entry, { agent: agents.anthropic, model: ANTHROPIC_MODEL, ...cache_counts(MESSAGE_STREAM_USAGE) });
});

test('spend matches the log and the provider saw only the agents\' own keys', () => {
  const config = read_config();
  assert.equal(config.logs.length, 5);
  for (const agent of [agents.openai, agents.anthropic]) {
    const record = config.agents.find((candidate) => candidate.id === agent.id);
    const sum = config.logs.filter((entry) => entry.agent_id === agent.id)
      .reduce((total, entry) => total + entry.cost, 0);
    assert.ok(sum > 0);
    assert.equal(record.spent_usd.toFixed(8), sum.toFixed(8), `spend of ${agent.name}`);
    assert.equal(record.status, 'active');
    assert.ok(!JSON.stringify(record).includes(agent === agents.openai ? OPENAI_KEY : ANTHROPIC_KEY),
              'a provider key is in the file unsealed');
  }
  const total = config.logs.reduce((sum, entry) => sum + entry.cost, 0);
  assert.equal(config.settings.global_spent_usd.toFixed(8), total.toFixed(8));

  const forwarded = mock.requests;
  assert.deepEqual(forwarded.map((r) => r.url),
                   [...Array(2).fill('/v1/chat/completions'), ...Array(3).fill('/v1/messages')]);
  for (const [index, request] of forwarded.entries()) {
    const openai = index < 2;
    if (openai) assert.equal(request.headers.authorization, `Bearer ${OPENAI_KEY}`);
    else assert.equal(request.headers['x-api-key'], ANTHROPIC_KEY);
    const seen = JSON.stringify(request.headers) + request.body;
    assert.ok(!seen.includes(LOCAL_KEY), `the local key reached the provider in ${request.url}`);
    assert.ok(!seen.includes(openai ? ANTHROPIC_KEY : OPENAI_KEY), 'the other agent\'s key reached the provider');
  }
});

// From here on, calls are refused: none of them is charged.
test('OpenAI SDK: Tallyrun\'s refusals show their text in err.message and stop the retries', async () => {
  const refused = async (agent, api_key) => {
    const client = new OpenAI({
      baseURL: `http://127.0.0.1:${tallyrun.proxy}/proxy/${agent.id}/v1`, apiKey: api_key, maxRetries: 0,
    });
    const error = await client.chat.completions.create({ model: OPENAI_MODEL, messages: [] }).then(
      () => assert.fail('the call went through'), (caught) => caught);
    assert.ok(error instanceof OpenAI.APIError, String(error));
    return error;
  };
  const spent = await create_agent({ name: 'SDK spent', provider: 'openai', api_key: OPENAI_KEY, limit_usd: 1 });
  const paused = await create_agent({ name: 'SDK paused', provider: 'openai', api_key: OPENAI_KEY, limit_usd: 1 });
  for (const [agent, status] of [[spent, 'limit_reached'], [paused, 'paused']]) {
    const answer = await fetch(`http://127.0.0.1:${tallyrun.proxy}/agents/${agent.id}`, {
      method: 'PUT', headers: { 'x-api-key': LOCAL_KEY, 'Content-Type': 'application/json' },
      body: JSON.stringify({ status }),
    });
    assert.equal(answer.status, 200, await answer.text());
  }
  const forwarded = mock.requests.length;
  const cases = [
    [spent, LOCAL_KEY, 402, 'spend_limit_reached', 'Spend limit reached ($1.00). Increase limit or delete agent.'],
    [paused, LOCAL_KEY, 403, 'agent_paused', 'Agent is paused'],
    [agents.openai, 'tr-wrong-key', 401, 'invalid_local_key', 'Invalid key. Send:  Authorization: Bearer '],
  ];
  for (const [agent, api_key, status, code, text] of cases) {
    const error = await refused(agent, api_key);
    assert.equal(error.status, status);
    assert.equal(error.code, code);
    assert.ok(error.message.includes(text), error.message);
    assert.equal(error.headers['x-should-retry'] ?? error.headers.get?.('x-should-retry'), 'false');
  }
  assert.equal(mock.requests.length, forwarded, 'a refused call reached the provider');
});

test('OpenAI SDK: a streamed refusal from the provider keeps its x-should-retry', async () => {
  const error = await openai_client().chat.completions.create({
    model: REFUSED_MODEL, messages: [{ role: 'user', content: 'hi' }], stream: true,
  }).then(() => assert.fail('the call went through'), (caught) => caught);
  assert.ok(error instanceof OpenAI.AuthenticationError, String(error));
  assert.ok(error.message.includes('Incorrect API key provided'), error.message);
  assert.equal(error.headers['x-should-retry'] ?? error.headers.get?.('x-should-retry'), 'false');
  // Refused on the provider's say, not on the usage request: sent once.
  assert.equal(mock.requests.filter((request) => JSON.parse(request.body).model === REFUSED_MODEL).length, 1);
});

// A Responses API usage as the proxy meters it: the cached part of input_tokens is billed as cache
// reads, the rest as input.
const responses_counts = (usage) => ({
  input: usage.input_tokens - usage.input_tokens_details.cached_tokens, output: usage.output_tokens,
  cache_read: usage.input_tokens_details.cached_tokens,
});

test('OpenAI SDK: responses.create({stream: true}) is relayed and metered with its cached tokens', async () => {
  const seen = read_config().logs.length;
  const stream = await openai_client().responses.create({ model: OPENAI_MODEL, input: 'hi', stream: true });
  let text = '';
  let completed = null;
  for await (const event of stream) {
    if (event.type === 'response.output_text.delta') text += event.delta;
    if (event.type === 'response.completed') completed = event.response;
  }
  assert.equal(text, STREAM_TEXT.join(''));
  assert.deepEqual(completed?.usage, RESPONSES_STREAM_USAGE);
  assert.equal(mock.requests.at(-1).url, '/v1/responses');
  assert.equal(mock.requests.at(-1).headers.authorization, `Bearer ${OPENAI_KEY}`);
  assert.equal(last_forwarded().stream, true);
  const [entry] = await entries_after(seen, 1);
  check_entry(entry, { agent: agents.openai, model: OPENAI_MODEL, ...responses_counts(RESPONSES_STREAM_USAGE) });
});

const ai_sdk_model = () => createOpenAI({
  baseURL: `http://127.0.0.1:${tallyrun.proxy}/proxy/${agents.openai.id}/v1`, apiKey: LOCAL_KEY,
})(OPENAI_MODEL);

test('AI SDK: generateText on the default OpenAI provider goes to /v1/responses and is metered', async () => {
  const seen = read_config().logs.length;
  const result = await ai.generateText({ model: ai_sdk_model(), prompt: 'hi', maxRetries: 0 });
  assert.equal(result.text, 'hello');
  assert.equal(result.usage.inputTokens, RESPONSES_USAGE.input_tokens);
  assert.equal(mock.requests.at(-1).url, '/v1/responses');
  assert.ok(!last_forwarded().stream);
  const [entry] = await entries_after(seen, 1);
  check_entry(entry, { agent: agents.openai, model: OPENAI_MODEL, ...responses_counts(RESPONSES_USAGE) });
});

test('AI SDK: streamText on the default OpenAI provider arrives whole and is metered', async () => {
  const seen = read_config().logs.length;
  const result = ai.streamText({ model: ai_sdk_model(), prompt: 'hi', maxRetries: 0 });
  let text = '';
  for await (const piece of result.textStream) text += piece;
  assert.equal(text, STREAM_TEXT.join(''));
  assert.equal((await result.usage).outputTokens, RESPONSES_STREAM_USAGE.output_tokens);
  assert.equal(mock.requests.at(-1).url, '/v1/responses');
  assert.equal(last_forwarded().stream, true);
  const [entry] = await entries_after(seen, 1);
  check_entry(entry, { agent: agents.openai, model: OPENAI_MODEL, ...responses_counts(RESPONSES_STREAM_USAGE) });
});

test('OpenAI SDK: retrieving, cancelling and deleting a stored response reach the provider unmetered', async () => {
  const seen = read_config().logs.length;
  const forwarded = mock.requests.length;
  const client = openai_client();
  const retrieved = await client.responses.retrieve('resp_stored');
  assert.equal(retrieved.id, 'resp_stored');
  assert.equal(retrieved.status, 'completed');
  assert.equal((await client.responses.cancel('resp_stored')).status, 'cancelled');
  await client.responses.delete('resp_stored');
  const sent = mock.requests.slice(forwarded);
  assert.deepEqual(sent.map((request) => `${request.method} ${request.url}`), [
    'GET /v1/responses/resp_stored', 'POST /v1/responses/resp_stored/cancel', 'DELETE /v1/responses/resp_stored',
  ]);
  for (const request of sent) assert.equal(request.headers.authorization, `Bearer ${OPENAI_KEY}`);
  await new Promise((done) => setTimeout(done, 200));
  assert.equal(read_config().logs.length, seen, 'a stored-response call was logged');
});
