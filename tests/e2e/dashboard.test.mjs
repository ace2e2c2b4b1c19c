// The dashboard in a real browser against the real tallyrun executable and a mock provider: a
// user's round from creating agents and connecting a client to a capped agent restarted, the
// account cap stopping every agent, pricing and deletion; each checked in the page, at a desktop
// size and on a phone, where no view may scroll sideways. Usage:
//   node dashboard.test.mjs <tallyrun executable> <artifact directory>
// Exits 77 (a skip for CTest) when no chromium is installed.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { REFUSED_MODEL, start_mock_provider, USAGE } from './mock_provider.mjs';
import { chromium_or_skip, launch_chromium } from './browser.mjs';
import { start_tallyrun } from './tallyrun_process.mjs';

const [executable, artifacts] = process.argv.slice(2);
if (!executable || !artifacts) {
  console.error('usage: node dashboard.test.mjs <tallyrun executable> <artifact directory>');
  process.exit(2);
}

const chromium_path = chromium_or_skip();
let chromium;
let axe_source;
try {
  ({ chromium } = await import('playwright-core'));
  axe_source = (await import('axe-core')).default.source;
} catch {
  console.error('playwright-core or axe-core is missing in tests/e2e/node_modules: run scripts/install-deps');
  process.exit(1);
}

const LOCAL_KEY = 'tr-local-e2e-0123456789abcdef';
const PROVIDER_KEY = 'sk-mock-provider-key-9f8e7d6c5b4a';
const ANTHROPIC_KEY = 'sk-ant-mock-key-e2e-1a2b3c4d5e6f';
const MODEL = 'mock-model-1';
const VIEWS = ['overview', 'agents', 'connect', 'account-cap', 'pricing', 'logs'];
const SIZES = { desktop: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };

const config_dir = mkdtempSync(join(tmpdir(), 'tallyrun-e2e-'));
let mock = null;
let tallyrun = null;
let browser = null;

// The amount as the log shows it: the stored figure with at least two decimals, up to eight.
function exact_usd(amount) {
  return `$${amount.toFixed(8).replace(/(\.\d\d\d*?)0+$/, '$1')}`;
}

async function open(page, base, view) {
  await page.goto(`${base}/#${view}`);
  await page.reload();
  await page.locator(`main[data-ready="${view}"]`).waitFor();
}

// How far the page reaches past the viewport's right edge, in CSS pixels; 0 when it does not
// scroll sideways.
async function sideways_overflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
}

async function chat(agent_id, model = MODEL) {
  return fetch(`http://127.0.0.1:${tallyrun.proxy}/proxy/${agent_id}/v1/chat/completions`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${LOCAL_KEY}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ model, messages: [{ role: 'user', content: 'hi' }] }),
  });
}

async function create_agent(page, { name, provider, key, cap, period = 'monthly', base_url }) {
  const create = page.locator('form[aria-label="Create agent"]');
  await create.locator('[name=name]').fill(name);
  await create.locator('[name=provider]').selectOption(provider);
  await create.locator('[name=api_key]').fill(key);
  await create.locator('[name=limit_usd]').fill(String(cap));
  await create.locator('[name=period]').selectOption(period);
  if (base_url) await create.locator('[name=base_url]').fill(base_url);
  await create.getByRole('button', { name: 'Create agent' }).click();
  const row = page.locator('tr[data-agent-id]').filter({ hasText: name });
  await row.waitFor();
  return row;
}

async function edit_cap(page, agent_row, name, cap) {
  await agent_row.getByRole('button', { name: `Edit agent ${name}` }).click();
  const edit = page.locator(`form[aria-label="Edit ${name}"]`);
  assert.equal(await edit.locator('[name=name]').evaluate((node) => node === document.activeElement), true,
               'Edit puts the focus in the edit row');
  await edit.locator('[name=limit_usd]').fill(String(cap));
  await edit.getByRole('button', { name: 'Save' }).click();
  await edit.waitFor({ state: 'detached' });
}

// axe-core's serious and critical findings on the page as it stands, one line each.
async function accessibility_violations(page) {
  // Evaluated through the browser's debugging protocol, which the page's CSP does not govern.
  await page.evaluate(axe_source);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  for (const v of result.violations.filter((v) => v.impact !== 'serious' && v.impact !== 'critical'))
    console.log(`note: axe ${v.impact} ${v.id} on ${page.url()}: ${v.help}`);
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.impact} ${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 4).join(', ')})`);
}

// Every view at one size: none scrolls sideways, axe-core finds nothing serious; each is saved as
// a screenshot in the artifact directory, dashboard-<view>-<size>.png.
async function check_views(page, base, size) {
  for (const view of VIEWS) {
    await open(page, base, view);
    assert.ok(await sideways_overflow(page) <= 0,
              `${view} at ${size} scrolls sideways by ${await sideways_overflow(page)} px`);
    assert.deepEqual(await accessibility_violations(page), [], `accessibility of ${view} at ${size}`);
    if (view === 'overview') {
      // Chart labels are page text, not drawing: they keep their size however narrow the chart.
      const sizes = await page.evaluate(() => [...document.querySelectorAll('.chart-box :is(span, li)')]
        .filter((node) => node.textContent.trim()).map((node) => parseFloat(getComputedStyle(node).fontSize)));
      assert.ok(sizes.length > 0 && Math.min(...sizes) >= 12, `chart labels at ${size}: ${sizes}`);
    }
    await page.screenshot({ path: join(artifacts, `dashboard-${view}-${size}.png`), fullPage: true });
  }
}

async function run() {
  mock = await start_mock_provider();
  tallyrun = await start_tallyrun(resolve(executable), { config_dir, local_key: LOCAL_KEY });
  const base = `http://127.0.0.1:${tallyrun.dashboard}`;
  browser = await launch_chromium(chromium, chromium_path);
  const page = await browser.newPage({ viewport: SIZES.desktop });
  page.setDefaultTimeout(15000);
  const page_errors = [];
  const foreign = [];
  page.on('pageerror', (error) => page_errors.push(error.message));
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(`${base}/`) && !/^(data|blob):/.test(url)) foreign.push(url);
  });

  // Create a custom agent pointing at the mock; its key is shown masked only, and the cap field
  // keeps its default for the next agent.
  await open(page, base, 'agents');
  // The page carries its own icon, so the browser asks the server for none.
  assert.match(await page.locator('link[rel=icon]').getAttribute('href'), /^data:image\/svg\+xml,/);
  const create = page.locator('form[aria-label="Create agent"]');
  await create.locator('[name=name]').fill('Mock agent');
  await create.locator('[name=provider]').selectOption('custom');
  await create.locator('[name=api_key]').fill(PROVIDER_KEY);
  await create.getByRole('button', { name: 'Create agent' }).click();
  await create.locator('.message-error').filter({ hasText: 'base URL' }).waitFor();
  await create.locator('[name=limit_usd]').fill('0');
  await create.locator('[name=base_url]').fill(`http://127.0.0.1:${mock.port}/v1`);
  await create.getByRole('button', { name: 'Create agent' }).click();
  await create.locator('.message-error').filter({ hasText: 'greater than 0' }).waitFor();
  const row = await create_agent(page, { name: 'Mock agent', provider: 'custom', key: PROVIDER_KEY, cap: 5,
                                         base_url: `http://127.0.0.1:${mock.port}/v1` });
  assert.equal(await create.locator('[name=api_key]').inputValue(), '', 'the key field is cleared');
  assert.equal(await create.locator('[name=limit_usd]').inputValue(), '10', 'the cap field keeps its default');
  const masked = (await row.locator('.masked-key').textContent()).trim();
  assert.ok(masked.length > 0 && !masked.includes(PROVIDER_KEY), `masked key shown: ${masked}`);
  assert.ok(!(await page.content()).includes(PROVIDER_KEY), 'the whole provider key is in the page');
  assert.equal((await row.locator('[data-label=Provider]').textContent()).trim(), 'Custom (OpenAI-compatible)');
  const agent_id = await row.getAttribute('data-agent-id');
  const claude_row = await create_agent(page, { name: 'Claude agent', provider: 'anthropic', key: ANTHROPIC_KEY, cap: 20 });
  const claude_id = await claude_row.getAttribute('data-agent-id');

  // Connect: each agent shows the settings that work for its provider, each value on one line
  // with Copy beside it; the local key shows only on request.
  await open(page, base, 'connect');
  const connect = page.locator(`.connect-card[data-agent-id="${agent_id}"]`);
  const base_url_value = connect.getByText(`http://127.0.0.1:${tallyrun.proxy}/proxy/${agent_id}/v1`, { exact: true });
  await base_url_value.waitFor();
  assert.equal(await connect.getByText('Claude Code').count(), 0, 'Claude Code settings on a custom agent');
  assert.equal(await connect.getByText(/ANTHROPIC_/).count(), 0, 'Anthropic settings on a custom agent');
  const claude = page.locator(`.connect-card[data-agent-id="${claude_id}"]`);
  assert.equal((await claude.locator('h3').first().textContent()).trim(), 'Claude Code');
  await claude.getByText(`ANTHROPIC_BASE_URL=http://127.0.0.1:${tallyrun.proxy}/proxy/${claude_id}`, { exact: true }).waitFor();
  assert.equal(await claude.getByText(/\/v1$/).count(), 0, 'an OpenAI base URL on an Anthropic agent');
  const line_of = async (locator) => {
    const value = await locator.boundingBox();
    const copy = await locator.locator('xpath=..').getByRole('button', { name: /^Copy/ }).boundingBox();
    const line_height = await locator.evaluate((node) => parseFloat(getComputedStyle(node).lineHeight) || 20);
    return { value, copy, line_height };
  };
  {
    const { value, copy, line_height } = await line_of(base_url_value);
    assert.ok(value.height < 2 * line_height + 16, `the base URL takes ${value.height} px in height`);
    assert.ok(copy.y < value.y + value.height && copy.y + copy.height > value.y, 'Copy is not beside the value');
  }
  assert.ok(!(await page.content()).includes(LOCAL_KEY), 'the local key shows before it is asked for');
  await connect.getByRole('button', { name: 'Reveal' }).first().click();
  const revealed = connect.getByText(LOCAL_KEY, { exact: true });
  await revealed.waitFor();
  {
    const { value, line_height } = await line_of(revealed);
    assert.ok(value.height < 2 * line_height + 16, `the revealed key takes ${value.height} px in height`);
  }

  // One metered call through the proxy, as a client would make it, shows on the overview within
  // two seconds, without a reload.
  await open(page, base, 'overview');
  assert.equal((await page.getByTestId('total-spend').textContent()).trim(), '$0.00');
  const called_at = Date.now();
  const call = await chat(agent_id);
  assert.equal(call.status, 200, await call.text());
  await page.getByTestId('total-spend').filter({ hasNotText: '$0.00' }).waitFor({ timeout: 5000 });
  const live_ms = Date.now() - called_at;
  assert.ok(live_ms < 2000, `the call showed ${live_ms} ms after it was made`);
  console.log(`live: the metered call showed on the overview ${live_ms} ms after it was made`);
  const forwarded = mock.requests.filter((r) => r.url.endsWith('/chat/completions'));
  assert.equal(forwarded.length, 1);
  assert.equal(forwarded[0].headers.authorization, `Bearer ${PROVIDER_KEY}`);

  // Each total says what it sums.
  const [entry] = await page.evaluate(async () => (await fetch('/api/logs')).json());
  assert.equal(entry.model, MODEL);
  assert.ok(entry.cost > 0, `the call cost something: ${entry.cost}`);
  const total = (await page.getByTestId('total-spend').textContent()).trim();
  assert.ok(Math.abs(Number(total.replace('$', '')) - entry.cost) < 0.005,
            `total spend ${total} for a call of ${entry.cost}`);
  assert.equal(await page.getByTestId('total-spend').getAttribute('title'), exact_usd(entry.cost));
  await page.getByText('Current agents\' spend, each in its own period').waitFor();
  await page.getByText('Account spend this monthly period').waitFor();
  const card = page.locator(`.agent-card[data-agent-id="${agent_id}"]`);
  assert.match(await card.locator('.bar-text').textContent(), /of \$5\.00 \(\d+%\)/);
  await page.getByTestId('cost-chart').waitFor();

  // Live on the agents page: spend and a status changed by another client show, while what the
  // user is typing in the form keeps its text and the focus.
  await open(page, base, 'agents');
  const typing = create.locator('[name=name]');
  await typing.fill('Half-typed name');
  await typing.focus();
  const spend_cell = row.locator('[data-label="Spent / cap"]');
  const spend_before = await spend_cell.textContent();
  assert.equal((await chat(agent_id)).status, 200);
  await spend_cell.filter({ hasNotText: spend_before }).waitFor({ timeout: 5000 });
  const paused = await fetch(`http://127.0.0.1:${tallyrun.proxy}/agents/${claude_id}`, {
    method: 'PUT', headers: { Authorization: `Bearer ${LOCAL_KEY}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ status: 'paused' }),
  });
  assert.equal(paused.status, 200, await paused.text());
  await claude_row.locator('[data-status=paused]').waitFor({ timeout: 5000 });
  assert.equal(await typing.inputValue(), 'Half-typed name');
  assert.equal(await typing.evaluate((node) => node === document.activeElement), true, 'the focus left the form');
  await claude_row.getByRole('button', { name: 'Resume agent Claude agent' }).click();
  await claude_row.locator('[data-status=active]').waitFor();

  await open(page, base, 'logs');
  const log_row = page.locator('tr.log-success').filter({ hasText: MODEL }).last();
  await log_row.waitFor();
  assert.equal(await log_row.locator('[data-column=agent]').textContent(), 'Mock agent');
  assert.equal(await log_row.locator('[data-column=input_tokens]').textContent(), USAGE.prompt_tokens.toLocaleString('en-US'));
  assert.equal(await log_row.locator('[data-column=output_tokens]').textContent(), String(USAGE.completion_tokens));
  assert.equal(await log_row.locator('[data-column=pricing]').textContent(), entry.pricing);
  assert.equal(await log_row.locator('[data-column=cost]').textContent(), exact_usd(entry.cost));
  assert.ok(Number.isInteger(entry.duration_ms) && entry.duration_ms >= 0, `duration ${entry.duration_ms}`);
  assert.match(await log_row.locator('[data-column=duration_ms]').textContent(), /^\d+ ms$|^\d+\.\d+ s$/);
  // A new entry appears without a reload.
  const rows_before = await page.locator('tr.log-success').count();
  assert.equal((await chat(agent_id)).status, 200);
  await page.locator('tr.log-success').nth(rows_before).waitFor({ timeout: 5000 });
  // An error row says what the provider answered.
  assert.equal((await chat(agent_id, REFUSED_MODEL)).status, 401);
  const error_row = page.locator('tr.log-error').first();
  await error_row.waitFor({ timeout: 5000 });
  assert.equal(await error_row.locator('[data-column=http_status]').textContent(), '401');
  assert.equal(await error_row.locator('[data-column=reason]').textContent(),
               'Provider answered 401: Incorrect API key provided');
  await page.locator('select[name=status]').selectOption('blocked');
  await page.getByText('No log entries match.').waitFor();

  // A capped agent restarted: the cap is set so that the next call reaches it; the stopped agent
  // offers Resume, which says why it cannot; raising the cap above the spend restarts it.
  const spent_of = (id) => page.evaluate(async (agent) => (await (await fetch(`/api/agents/${agent}`)).json()).spent_usd, id);
  await open(page, base, 'agents');
  // Escape closes an edit row, and the focus goes back to its Edit button.
  await row.getByRole('button', { name: 'Edit agent Mock agent' }).click();
  await page.locator('form[aria-label="Edit Mock agent"] [name=limit_usd]').press('Escape');
  await page.locator('form[aria-label="Edit Mock agent"]').waitFor({ state: 'detached' });
  assert.equal(await row.getByRole('button', { name: 'Edit agent Mock agent' })
    .evaluate((node) => node === document.activeElement), true, 'Escape puts the focus back on Edit');
  await edit_cap(page, row, 'Mock agent', (await spent_of(agent_id)) + entry.cost / 2);
  await page.getByText('Saved agent "Mock agent".').waitFor();
  assert.equal(await row.getByRole('button', { name: 'Edit agent Mock agent' })
    .evaluate((node) => node === document.activeElement), true, 'Save puts the focus back on Edit');
  assert.equal((await chat(agent_id)).status, 200);
  await open(page, base, 'agents');
  await row.locator('[data-status=limit_reached]').waitFor();
  await row.getByRole('button', { name: 'Resume agent Mock agent' }).click();
  await page.locator('.message-error').filter({ hasText: 'at or above its cap' }).waitFor();
  assert.equal((await chat(agent_id)).status, 402, 'the capped agent is refused');
  const [refused] = await page.evaluate(async (id) => (await fetch(`/api/logs?agent=${id}&status=blocked`)).json(), agent_id);
  assert.equal(refused.http_status, 402);
  assert.match(refused.reason, /^Spend limit reached/);
  await edit_cap(page, row, 'Mock agent', 5);
  await page.getByText('it is active again').waitFor();
  await row.locator('[data-status=active]').waitFor();
  assert.equal((await chat(agent_id)).status, 200, 'the restarted agent calls again');

  // The account cap set below the spend stops every agent: a banner on every view, and agents
  // marked as refused by it.
  await open(page, base, 'account-cap');
  const cap_form = page.locator('form[aria-label="Account cap"]');
  await cap_form.locator('[name=limit_usd]').fill(String(entry.cost / 2));
  await cap_form.getByRole('button', { name: 'Set cap' }).click();
  await page.getByTestId('account-cap-banner').waitFor();
  for (const view of ['overview', 'agents', 'logs']) {
    await open(page, base, view);
    await page.getByTestId('account-cap-banner').waitFor();
  }
  await open(page, base, 'overview');
  await card.locator('[data-status=account_cap]').waitFor();
  assert.equal((await page.getByTestId('active-agents').textContent()).trim(), '0 of 2');
  assert.equal((await chat(agent_id)).status, 402, 'the account cap refuses the call');
  await open(page, base, 'account-cap');
  await cap_form.locator('[name=limit_usd]').fill('50');
  await cap_form.locator('[name=period]').selectOption('weekly');
  await cap_form.getByRole('button', { name: 'Set cap' }).click();
  await page.getByTestId('account-cap-summary').filter({ hasText: 'Cap $50.00 per weekly period' }).waitFor();
  assert.equal(await page.getByTestId('account-cap-banner').count(), 0, 'the banner outlives the cap');
  await open(page, base, 'overview');
  await page.getByTestId('account-cap-card').getByText('$50.00 per weekly period.').waitFor();
  assert.equal((await page.getByTestId('active-agents').textContent()).trim(), '2 of 2');

  // The date range applies to the analysis: today's calls are in today and in the last 7 days,
  // and a custom range that ended before them holds nothing.
  const range_spend = page.getByTestId('range-spend');
  const logged = await page.evaluate(async () => (await fetch('/api/logs?limit=2000')).json());
  const logged_cost = logged.reduce((sum, e) => sum + e.cost, 0);
  assert.equal(await range_spend.getAttribute('title'), exact_usd(Math.round(logged_cost * 1e8) / 1e8));
  assert.equal((await page.getByTestId('range-requests').textContent()).trim(), String(logged.length));
  await page.getByRole('heading', { name: 'Cost per day' }).waitFor();
  await page.getByRole('button', { name: 'Today', exact: true }).click();
  await page.getByRole('heading', { name: 'Cost per hour' }).waitFor();
  assert.equal(await range_spend.getAttribute('title'), exact_usd(Math.round(logged_cost * 1e8) / 1e8));
  await page.getByRole('button', { name: 'Custom', exact: true }).click();
  const day = (days_ago) => {
    const date = new Date();
    date.setDate(date.getDate() - days_ago);
    return `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`;
  };
  await page.locator('input[name=from]').fill(day(10));
  await page.locator('input[name=to]').fill(day(3));
  await page.getByRole('button', { name: 'Apply range' }).click();
  await range_spend.filter({ hasText: '$0.00' }).waitFor();
  await page.getByTestId('cost-chart-empty').waitFor();
  assert.equal((await page.getByTestId('range-requests').textContent()).trim(), '0');
  await page.getByRole('button', { name: '7 days', exact: true }).click();
  await range_spend.filter({ hasNotText: '$0.00' }).waitFor();
  // By model, sortable; by agent; and each cap's outlook.
  const by_model = page.getByTestId('by-model');
  await by_model.locator('td[data-column=model]', { hasText: MODEL }).waitFor();
  await by_model.getByRole('button', { name: 'Requests' }).click();
  assert.equal(await by_model.locator('th', { has: page.getByRole('button', { name: 'Requests' }) })
    .getAttribute('aria-sort'), 'descending');
  await page.getByTestId('by-agent').locator('td', { hasText: 'Mock agent' }).waitFor();
  const forecast_row = page.getByTestId('forecast-table').locator('tr', { hasText: 'Mock agent' });
  await forecast_row.locator('.outlook').waitFor();

  // Pause all: the agents are paused in the page and the proxy refuses their calls.
  await open(page, base, 'agents');
  await page.getByRole('button', { name: 'Pause all' }).click();
  await page.getByText('Pause all: 2 agents changed.').waitFor();
  await page.locator(`tr[data-agent-id="${agent_id}"] .badge-paused`).waitFor();
  const calls_before = mock.requests.filter((r) => r.url.endsWith('/chat/completions')).length;
  assert.equal((await chat(agent_id)).status, 403, 'a paused agent is refused');
  assert.equal(mock.requests.filter((r) => r.url.endsWith('/chat/completions')).length, calls_before);

  // A custom price takes over the model: the governing key changes; a bad rate is refused in place.
  await open(page, base, 'pricing');
  const model_row = page.locator(`tr[data-model="${MODEL}"]`);
  const key_before = (await model_row.locator('.governing-key').textContent()).trim();
  assert.notEqual(key_before, 'mock-model');
  const pricing = page.locator('form[aria-label="Custom pricing"]');
  await pricing.getByRole('button', { name: 'Add row' }).click();
  const price_row = pricing.locator('tbody tr').last();
  await price_row.locator('[name=model]').fill('mock-model');
  await price_row.locator('[name=input]').fill('lots');
  await price_row.locator('[name=output]').fill('0.002');
  await pricing.getByRole('button', { name: 'Save pricing' }).click();
  await pricing.locator('.message-error').filter({ hasText: 'mock-model' }).waitFor();
  await price_row.locator('[name=input]').fill('0.001');
  await pricing.getByRole('button', { name: 'Save pricing' }).click();
  await pricing.getByText('Pricing saved.').waitFor();
  await model_row.locator('.governing-key', { hasText: 'mock-model' }).waitFor();
  assert.equal((await model_row.locator('.source').textContent()).trim(), 'custom');

  await open(page, base, 'agents');
  await page.getByRole('button', { name: 'Resume all' }).click();
  await page.getByText('Resume all: 2 agents changed.').waitFor();
  await page.locator(`tr[data-agent-id="${agent_id}"] .badge-active`).waitFor();

  // Edit the cap: the bar turns amber at 80% of it and red at it, in words as well.
  const spent = await spent_of(agent_id);
  for (const [cap, level, words] of [[spent / 0.9, 'warn', 'nearing the cap'], [spent, 'over', 'cap reached']]) {
    await open(page, base, 'agents');
    await edit_cap(page, row, 'Mock agent', cap);
    await page.getByText('Saved agent "Mock agent".').waitFor();
    await open(page, base, 'overview');
    assert.equal(await card.locator('.spend').getAttribute('data-level'), level, `cap ${cap}`);
    assert.match(await card.locator('.bar-text').textContent(), new RegExp(`\\(\\d+%\\) — ${words}`));
  }

  // Export takes the whole log that matches the filters, not only the rows on screen: fifty
  // refused calls (the agent is at its cap) make the log longer than the 50 rows shown.
  for (let i = 0; i < 50; ++i) assert.equal((await chat(agent_id)).status, 402);
  await open(page, base, 'logs');
  await page.locator('select[name=limit]').selectOption('50');
  await page.getByTestId('logs-summary').filter({ hasText: 'newest 50' }).waitFor();
  assert.equal(await page.locator('tbody tr').count(), 50);
  const whole_log = await page.evaluate(async () => (await fetch('/api/logs?limit=2000')).json());
  assert.ok(whole_log.length > 50, `${whole_log.length} entries`);
  const exported = async () => {
    const [download] = await Promise.all([page.waitForEvent('download'),
                                          page.getByRole('button', { name: 'Export CSV' }).click()]);
    const text = readFileSync(await download.path(), 'utf8');
    return text.trimEnd().split('\r\n').slice(1);
  };
  assert.equal((await exported()).length, whole_log.length, 'export of the whole log');
  await page.locator('select[name=status]').selectOption('blocked');
  const blocked_count = whole_log.filter((e) => e.status === 'blocked').length;
  const blocked_lines = await exported();
  assert.equal(blocked_lines.length, blocked_count, 'export of the filtered log');
  assert.ok(blocked_lines.every((line) => line.includes(',blocked,')), 'a row outside the filter was exported');
  // Search over the reason, and one entry's detail view, which Escape closes.
  await page.locator('select[name=status]').selectOption('');
  await page.locator('input[name=q]').fill('spend limit');
  await page.getByTestId('logs-summary').filter({ hasText: 'newest 50 entries matching "spend limit"' }).waitFor();
  assert.equal(await page.locator('tbody tr td[data-column=status]').filter({ hasNotText: 'blocked' }).count(), 0);
  const first_detail = page.locator('tbody tr').first().getByRole('button', { name: /^Details/ });
  await first_detail.click();
  const detail_panel = page.getByRole('region', { name: 'Log entry details' });
  await detail_panel.getByText('HTTP status', { exact: true }).waitFor();
  await detail_panel.getByText('402', { exact: true }).waitFor();
  await page.keyboard.press('Escape');
  await detail_panel.waitFor({ state: 'detached' });
  assert.equal(await first_detail.evaluate((node) => node === document.activeElement), true,
               'closing the detail puts the focus back on its row');

  // No view scrolls sideways, at the desktop size and on a phone.
  await check_views(page, base, 'desktop');
  await page.setViewportSize(SIZES.phone);
  await check_views(page, base, 'phone');
  await page.setViewportSize(SIZES.desktop);

  // Delete the agents after confirming; the focus moves on to the next agent.
  await open(page, base, 'agents');
  await row.getByRole('button', { name: 'Delete agent Mock agent' }).click();
  await row.getByRole('button', { name: 'Confirm delete' }).click();
  await page.getByText('Deleted agent "Mock agent".').waitFor();
  assert.equal(await claude_row.getByRole('button', { name: 'Edit agent Claude agent' })
    .evaluate((node) => node === document.activeElement), true, 'Delete moves the focus to the next agent');
  await claude_row.getByRole('button', { name: 'Delete agent Claude agent' }).click();
  await claude_row.getByRole('button', { name: 'Confirm delete' }).click();
  await page.getByText('Deleted agent "Claude agent".').waitFor();
  assert.equal(await page.locator('tr[data-agent-id]').count(), 0);

  // The log keeps a deleted agent's entries, and its name in the filter and the rows.
  await open(page, base, 'logs');
  await page.locator('select[name=agent] option', { hasText: 'Mock agent (deleted)' }).waitFor({ state: 'attached' });
  await page.locator('select[name=agent]').selectOption({ label: 'Mock agent (deleted)' });
  await page.locator('td[data-column=agent]', { hasText: 'Mock agent (deleted)' }).first().waitFor();

  // The Team page: this machine's own store; a team database that cannot be reached is refused
  // in place, and the passphrase never shows.
  await open(page, base, 'team');
  await page.getByTestId('team-state').filter({ hasText: 'no team' }).waitFor();
  const team = page.locator('section[aria-label="Team"]');
  await team.locator('[name=database_url]').fill('host=127.0.0.1 port=1 connect_timeout=2 dbname=none');
  await team.locator('[name=passphrase]').fill('e2e team passphrase');
  await team.getByRole('button', { name: 'Join team' }).click();
  await team.locator('.message-error').filter({ hasText: 'team store is unreachable' }).waitFor();
  assert.ok(!(await page.content()).includes('e2e team passphrase'), 'the passphrase shows in the page');
  await page.getByTestId('team-state').filter({ hasText: 'no team' }).waitFor();

  assert.deepEqual(page_errors, [], 'errors in the page');
  assert.deepEqual(foreign, [], 'requests that left the dashboard origin');
}

let status = 0;
try {
  await run();
  console.log('PASS: dashboard browser test');
} catch (failure) {
  status = 1;
  console.error(failure.stack ?? failure);
  if (tallyrun) console.error(`--- tallyrun output ---\n${tallyrun.output()}`);
} finally {
  await browser?.close().catch(() => {});
  await tallyrun?.stop().catch(() => {});
  await mock?.close().catch(() => {});
  rmSync(config_dir, { recursive: true, force: true });
}
process.exit(status);
