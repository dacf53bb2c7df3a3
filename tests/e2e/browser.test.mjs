// The page in a real browser: headless Chromium (through playwright-core, never a downloaded
// browser) against `velvio --headless`, with its own data folder and browser profile.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(root, 'frontend', 'package.json'));
const { chromium } = require('playwright-core');
const binary = process.env.VELVIO_BINARY ?? join(root, 'build', 'velvio');

let work;
let server;
let bootstrap;
let origin;
let context;
let page;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-'));
  server = spawn(binary, ['--headless'], {
    env: { ...process.env, LOCALAPPDATA: join(work, 'local'), VELVIO_TEST_COMMANDS: '1', DISPLAY: '' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((_, reject) => server.once('exit', (code) => reject(new Error(`velvio exited: ${code}`))));
  const lines = createInterface({ input: server.stdout });
  bootstrap = await Promise.race([new Promise((resolve) => lines.once('line', resolve)), exited]);
  origin = new URL(bootstrap).origin;

  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  page = context.pages()[0] ?? (await context.newPage());
});

after(async () => {
  await context?.close();
  if (server && server.exitCode === null) server.kill('SIGTERM');
  if (work) rmSync(work, { recursive: true, force: true });
});

test('the bootstrap address opens the page, which shows the version from the back end', async () => {
  await page.goto(bootstrap);
  assert.equal(page.url(), `${origin}/`);
  await page.getByText('Version 0.1.141').waitFor();
  const cookies = await context.cookies(origin);
  assert.equal(cookies.length, 1);
  assert.equal(cookies[0].httpOnly, true);
  assert.equal(cookies[0].sameSite, 'Strict');
  assert.equal(await page.evaluate(() => document.cookie), '');
});

test('a route of the front end loads the application too', async () => {
  await page.goto(`${origin}/albums/3`);
  await page.getByText('Version 0.1.141').waitFor();
});

test('the page receives events sent by the back end, completion events all and in order', async () => {
  const received = await page.evaluate(async () => {
    const source = new EventSource('/_velvio/events');
    await new Promise((resolve, reject) => {
      source.onopen = resolve;
      source.onerror = reject;
    });
    const seen = [];
    const done = new Promise((resolve) => {
      source.addEventListener('e2e-complete', (e) => {
        seen.push(JSON.parse(e.data).n);
        if (seen.length === 50) resolve();
      });
    });
    const reply = await fetch('/_velvio/invoke/emit_test_event', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ event: 'e2e-complete', count: 50 }),
    });
    const body = await reply.json();
    await done;
    source.close();
    return { body, seen };
  });
  assert.deepEqual(received.body, { ok: true, value: null });
  assert.deepEqual(received.seen, Array.from({ length: 50 }, (_, i) => i + 1));
});

test('commands refuse unknown names and a page of another origin cannot call them', async () => {
  const unknown = await page.evaluate(async () => {
    const reply = await fetch('/_velvio/invoke/Emit_test_event', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{}',
    });
    return reply.json();
  });
  assert.deepEqual(unknown, { ok: false, error: 'Command Emit_test_event not found' });

  const other = await context.newPage();
  await other.goto('about:blank');
  const foreign = await other.evaluate(async (url) => {
    try {
      const reply = await fetch(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: '{}',
        credentials: 'include',
      });
      return `status ${reply.status}`;
    } catch (e) {
      return 'blocked';
    }
  }, `${origin}/_velvio/invoke/app:version`);
  assert.equal(foreign, 'blocked');
  await other.close();
});
