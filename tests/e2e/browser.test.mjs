// The page in a real browser: headless Chromium (through playwright-core, never a downloaded
// browser) against `velvio --headless`, with its own data folder and browser profile.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { connect } from 'node:net';
import { join } from 'node:path';
import { chromium, chromiumArgs, reportPageTrouble, startVelvio, stopVelvio } from './support.mjs';

let work;
let server;
let bootstrap;
let origin;
let context;
let page;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-'));
  ({ server, bootstrap, origin } = await startVelvio(work, { VELVIO_TEST_COMMANDS: '1' }));
  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: chromiumArgs,
  });
  page = context.pages()[0] ?? (await context.newPage());
  reportPageTrouble(page);
});

after(async () => {
  await context?.close();
  await stopVelvio(server);
  if (work) rmSync(work, { recursive: true, force: true });
});

// Every command call of the page, in order, with its reply; and what the page logged.
const invokes = [];
const consoleErrors = [];
const pageErrors = [];

function watchPage(p) {
  p.on('response', async (response) => {
    const url = new URL(response.url());
    if (!url.pathname.startsWith('/_velvio/invoke/')) return;
    const entry = { command: decodeURIComponent(url.pathname.slice('/_velvio/invoke/'.length)), reply: null };
    entry.done = response
      .json()
      .catch(() => ({ status: response.status() }))
      .then((reply) => (entry.reply = reply));
    invokes.push(entry);
  });
  p.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  p.on('pageerror', (error) => pageErrors.push(error.message));
}

/** A command sent by the page itself, as the page's own code would; resolves with the reply. */
function invokeInPage(command, args = {}) {
  return page.evaluate(
    async ([name, body]) => {
      const reply = await (window.unwrappedFetch ?? fetch)(`/_velvio/invoke/${name}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      return reply.json();
    },
    [command, args],
  );
}

async function replyOf(command) {
  for (;;) {
    const entry = invokes.find((e) => e.command === command && e.reply);
    if (entry) return entry.reply;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test('the bootstrap address opens the page, which shows the application layout', async () => {
  watchPage(page);
  // The page itself notes when its event stream opened and how many commands it sent before: the
  // browser's network notifications to the test may arrive in another order than things happened.
  await page.addInitScript(() => {
    const order = (window.startOrder = { streamOpenAt: null, commandsBeforeOpen: 0 });
    const NativeEventSource = window.EventSource;
    window.EventSource = class extends NativeEventSource {
      constructor(...args) {
        super(...args);
        this.addEventListener('open', () => (order.streamOpenAt ??= performance.now()));
      }
    };
    // The test's own commands go out unwrapped: they are not the page's.
    const nativeFetch = (window.unwrappedFetch = window.fetch);
    window.fetch = (input, init) => {
      if (String(input).includes('/_velvio/invoke/') && order.streamOpenAt === null) order.commandsBeforeOpen++;
      return nativeFetch(input, init);
    };
  });
  await page.goto(bootstrap);
  assert.equal(page.url(), `${origin}/`);
  await page.getByText('Ready', { exact: true }).waitFor();
  const version = await invokeInPage('app:version');
  assert.deepEqual(version, { ok: true, value: '0.1.141' });
  const cookies = await context.cookies(origin);
  assert.equal(cookies.length, 1);
  assert.equal(cookies[0].httpOnly, true);
  assert.equal(cookies[0].sameSite, 'Strict');
  assert.equal(await page.evaluate(() => document.cookie), '');
  // The page has a name of its own: the browser sends its cookie to no other server of this machine.
  assert.match(new URL(origin).hostname, /^velvio-[0-9a-f]{32}\.localhost$/);
  for (const other of [`http://127.0.0.1:${new URL(origin).port}`, 'http://127.0.0.1:1', 'http://localhost:1']) {
    assert.deepEqual(await context.cookies(other), [], other);
  }
});

test('the layout runs its start-up sequence on a fresh catalogue without a banner or a page error', async () => {
  for (const command of ['get_sources', 'get_albums', 'get_tags', 'get_trash_count', 'get_sync_status', 'get_shared_root', 'check_ffmpeg']) {
    await replyOf(command);
  }
  // The event stream was open before the first command went out.
  const order = await page.evaluate(() => window.startOrder);
  assert.notEqual(order.streamOpenAt, null);
  assert.equal(order.commandsBeforeOpen, 0);
  // The sources come from the real back end; commands of steps still to come fail by name only.
  assert.deepEqual(await replyOf('get_sources'), { ok: true, value: [] });
  // Commands keep arriving while earlier replies are read: wait until every one seen has its reply.
  for (let seen = -1; seen !== invokes.length; ) {
    seen = invokes.length;
    await Promise.all(invokes.map((entry) => entry.done));
  }
  for (const entry of invokes) {
    if (!entry.reply.ok) assert.equal(entry.reply.error, `Command ${entry.command} not found`);
  }
  const albums = await replyOf('get_albums');
  if (albums.ok) assert.deepEqual(albums.value, []);

  for (const menu of ['File', 'View', 'Settings', 'Help']) await page.getByRole('button', { name: menu, exact: true }).waitFor();
  for (const button of ['Import', 'Slideshow', 'Find Duplicates']) {
    await page.getByRole('toolbar').getByRole('button', { name: button, exact: true }).waitFor();
  }
  await page.getByText('No folders added').waitFor();
  for (const banner of ['ffmpeg-banner', 'sync-banner', 'rescan-banner']) {
    assert.equal(await page.getByTestId(banner).count(), 0, banner);
  }
  assert.deepEqual(pageErrors, []);
  for (const text of consoleErrors) assert.match(text, /Command \w+ not found/);
});

test('the folders of the catalogue reach the page, their names as text', async () => {
  const folder = join(work, '<em>bold<em> & co');
  mkdirSync(folder);
  const added = await invokeInPage('add_source', { path: folder });
  assert.equal(added.ok, true, JSON.stringify(added));
  invokes.length = 0;
  await page.reload();
  await page.getByText('<em>bold<em> & co').first().waitFor();
  assert.equal(await page.locator('em').count(), 0);
  const sources = await replyOf('get_sources');
  assert.equal(sources.value.length, 1);
});

test('a route of the front end loads the application too', async () => {
  await page.goto(`${origin}/albums/3`);
  await page.getByText('Ready', { exact: true }).waitFor();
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

// The server closes a page's event stream when the page falls too far behind or too many streams are
// open; the page opens it again by itself, and its handlers get the events sent afterwards.
test('the page opens its event stream again when the server closes it', async () => {
  await page.addInitScript(() => {
    window.streamOpens = 0;
    const NativeEventSource = window.EventSource;
    window.EventSource = class extends NativeEventSource {
      constructor(...args) {
        super(...args);
        this.addEventListener('open', () => window.streamOpens++);
        this.addEventListener('e2e-reopened', (e) => (window.reopenedWith = JSON.parse(e.data).n));
      }
    };
  });
  await page.reload();
  await page.getByText('Ready', { exact: true }).waitFor();
  await page.waitForFunction(() => window.streamOpens === 1);

  // 128 streams of the test's own: the server keeps 128 and closes the oldest, the page's first.
  const [cookie] = await context.cookies(origin);
  const port = Number(new URL(origin).port);
  const request = `GET /_velvio/events HTTP/1.1\r\nHost: ${new URL(origin).host}\r\nCookie: ${cookie.name}=${cookie.value}\r\n\r\n`;
  const streams = [];
  for (let i = 0; i < 128; i++) {
    const socket = connect(port, '127.0.0.1');
    socket.on('error', () => {});
    socket.write(request);
    streams.push(socket);
  }
  await page.waitForFunction(() => window.streamOpens >= 2, null, { timeout: 30000 });
  const sent = await invokeInPage('emit_test_event', { event: 'e2e-reopened', count: 1 });
  assert.deepEqual(sent, { ok: true, value: null });
  await page.waitForFunction(() => window.reopenedWith === 1);
  for (const socket of streams) socket.destroy();
});

test('commands refuse unknown names and a page of another origin cannot call them', async () => {
  const unknown = await invokeInPage('Emit_test_event');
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
