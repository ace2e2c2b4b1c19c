// The footer in a real browser against the real tallyrun executable: the version, and the
// "Start Tallyrun when I log in" setting writing and removing the autostart entry through the
// API, its state surviving a reload, and a change that cannot be made shown and undone. Usage:
//   node login_start.test.mjs <tallyrun executable> <version>
// Exits 77 (a skip for CTest) when no chromium is installed.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { chromium_or_skip, launch_chromium } from './browser.mjs';
import { start_tallyrun } from './tallyrun_process.mjs';

const [executable, version] = process.argv.slice(2);
if (!executable || !version) {
  console.error('usage: node login_start.test.mjs <tallyrun executable> <version>');
  process.exit(2);
}

const chromium_path = chromium_or_skip();
const { chromium } = await import('playwright-core');

const scratch = mkdtempSync(join(tmpdir(), 'tallyrun-e2e-login-'));
const autostart = join(scratch, 'xdg', 'autostart');
const entry = join(autostart, 'tallyrun.desktop');
let tallyrun = null;
let browser = null;

async function run() {
  tallyrun = await start_tallyrun(resolve(executable), {
    config_dir: join(scratch, 'config'), local_key: 'tr-local-e2e-login-start',
    env: { XDG_CONFIG_HOME: join(scratch, 'xdg') },
  });
  browser = await launch_chromium(chromium, chromium_path);
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  const page_errors = [];
  page.on('pageerror', (error) => page_errors.push(error.message));
  await page.goto(`http://127.0.0.1:${tallyrun.dashboard}/`);

  await page.getByTestId('version').filter({ hasText: `Tallyrun ${version}` }).waitFor();
  const box = page.getByRole('checkbox', { name: 'Start Tallyrun when I log in' });
  assert.equal(await box.isChecked(), false);

  await box.check();
  await page.waitForFunction(() => !document.querySelector('input[name=login_start]').disabled);
  assert.ok(existsSync(entry), 'the autostart entry was written');
  assert.match(readFileSync(entry, 'utf8'), new RegExp(`^Exec=${resolve(executable)}$`, 'm'));
  await page.reload();
  assert.equal(await box.isChecked(), true, 'the state comes from the server after a reload');

  await box.uncheck();
  await page.waitForFunction(() => !document.querySelector('input[name=login_start]').disabled);
  assert.ok(!existsSync(entry), 'the autostart entry was removed');

  // A directory where the entry goes: the server cannot write it, and the page says so.
  mkdirSync(join(entry, 'blocked'), { recursive: true });
  await box.click();
  await page.getByRole('alert').filter({ hasText: 'Start at log-in could not be changed' }).waitFor();
  assert.equal(await box.isChecked(), false, 'the box shows the state that holds');
  await page.reload();
  assert.equal(await box.isChecked(), false);

  assert.deepEqual(page_errors, [], 'errors in the page');
}

let status = 0;
try {
  await run();
  console.log('PASS: login start browser test');
} catch (failure) {
  status = 1;
  console.error(failure.stack ?? failure);
  if (tallyrun) console.error(`--- tallyrun output ---\n${tallyrun.output()}`);
} finally {
  await browser?.close().catch(() => {});
  await tallyrun?.stop().catch(() => {});
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(status);
