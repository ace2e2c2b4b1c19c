// The headless Chromium the browser tests drive, through playwright-core.
import { execFileSync } from 'node:child_process';

// CTest counts a test that exits with this code as skipped.
export const SKIP = 77;

// TALLYRUN_CHROMIUM, else chromium or chromium-browser on PATH; null when there is none.
export function find_chromium() {
  if (process.env.TALLYRUN_CHROMIUM) return process.env.TALLYRUN_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // not on PATH under this name
    }
  }
  return null;
}

// The browser's path; exits the process as skipped when no chromium is installed.
export function chromium_or_skip() {
  const path = find_chromium();
  if (!path) {
    console.log('SKIP: chromium is not installed (scripts/install-deps installs it, or set TALLYRUN_CHROMIUM)');
    process.exit(SKIP);
  }
  return path;
}

// A headless browser with no background traffic of its own; the sandbox is off only for root,
// where Chromium refuses to start with it.
export async function launch_chromium(chromium, executablePath) {
  return chromium.launch({
    executablePath,
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}
