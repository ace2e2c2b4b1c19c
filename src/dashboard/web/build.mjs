// Bundles the page into one self-contained HTML file: script and styles inline, nothing fetched
// at run time. Usage: node build.mjs [output path] (default dist/dashboard.html). The output is
// written beside itself first and renamed, so a failed build never leaves half a page.
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

let build;
try {
  ({ build } = await import('esbuild'));
} catch {
  console.error(`The dashboard page cannot be built: ${resolve(here, 'node_modules')} lacks esbuild. ` +
                'Run scripts/install-deps (it runs npm ci there), then build again.');
  process.exit(1);
}
const output = resolve(process.argv[2] ?? resolve(here, 'dist/dashboard.html'));

const bundle = await build({
  entryPoints: [resolve(here, 'src/main.js')],
  bundle: true,
  format: 'iife',
  target: ['es2022'],
  minify: true,
  legalComments: 'none',
  write: false,
  logLevel: 'warning',
});
const css = await build({
  entryPoints: [resolve(here, 'src/styles.css')],
  bundle: true,
  minify: true,
  write: false,
  logLevel: 'warning',
});

// Inline text must not close its element early.
const script = bundle.outputFiles[0].text.replace(/<\/(script)/gi, '<\\/$1');
const style = css.outputFiles[0].text.replace(/<\/(style)/gi, '<\\/$1');
const template = readFileSync(resolve(here, 'src/index.html'), 'utf8');
if (!template.includes('/*SCRIPT*/') || !template.includes('/*STYLE*/'))
  throw new Error('src/index.html lost its /*SCRIPT*/ or /*STYLE*/ placeholder');
// The server fills in the page token there (request_guard.h); it must come before the inline
// script and styles.
const token_meta = '<meta name="tallyrun-token" content="">';
if (template.indexOf(token_meta) < 0 || template.indexOf(token_meta) > template.indexOf('/*STYLE*/'))
  throw new Error(`src/index.html lost its ${token_meta} placeholder, or has it after the styles`);
const page = template.replace('/*STYLE*/', () => style).replace('/*SCRIPT*/', () => script);

mkdirSync(dirname(output), { recursive: true });
const partial = `${output}.partial`;
writeFileSync(partial, page);
renameSync(partial, output);
