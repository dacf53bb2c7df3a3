// Two PCs kept in step: two `velvio --headless` instances with data folders of their own, one
// stand-in sync server and one shared folder, which the test copies from the first PC's side to
// the second's the way a cloud client mirrors it. The first PC catalogues the folder and pushes it;
// the second joins, pulls, and shows the same items under the same relative paths; changes made on
// either side reach the other within a few cycles, also across an outage of the server; a fresh
// push from the first PC and a re-pull on the second end with equal libraries.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binary, chromium, chromiumArgs, makePictures, reportPageTrouble, root, startVelvio, stopVelvio, python3 } from './support.mjs';

const PICTURES = 4;
const CYCLE_MS = 300;
const WAIT_MS = 60_000;

let work;
let standIn;
let serverUrl;
let browser;
const pcs = {};

/** Starts the stand-in server on a free loopback port; resolves with its address. */
async function startStandIn() {
  const portFile = join(work, 'stand-in-port');
  standIn = spawn(python3, [join(root, 'tests', 'sync_server', 'stand_in.py'), '--port-file', portFile], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  for (let i = 0; i < 200 && !existsSync(portFile); i++) await sleep(100);
  const port = readFileSync(portFile, 'utf8').trim();
  return `http://127.0.0.1:${port}`;
}

async function control(name, body = {}) {
  const reply = await fetch(`${serverUrl}/control/${name}`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(reply.status, 200, `control ${name}`);
  return reply.json();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Waits until `probe` resolves truthy; fails with `what` after WAIT_MS. */
async function eventually(what, probe) {
  const end = Date.now() + WAIT_MS;
  let last;
  while (Date.now() < end) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(200);
  }
  assert.fail(`${what} did not happen in time (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

/** One PC: its data folder, its shared folder, `velvio --configure-sync`, the running instance and a page on it. */
async function startPc(name) {
  const home = join(work, name);
  const shared = join(work, `${name}-shared`);
  mkdirSync(shared, { recursive: true });
  const env = { ...process.env, LOCALAPPDATA: join(home, 'local'), DISPLAY: '' };
  const configured = spawnSync(binary, ['--configure-sync', serverUrl, '--device-name', name], { env, encoding: 'utf8' });
  assert.equal(configured.status, 0, configured.stderr);
  const uuid = /Device uuid: (\S+)/.exec(configured.stdout)[1];
  const { id } = await control('devices', { uuid });
  const again = spawnSync(binary, ['--configure-sync', serverUrl, '--device-name', name, '--device-id', String(id)], { env, encoding: 'utf8' });
  assert.equal(again.status, 0, again.stderr);
  const { server, bootstrap } = await startVelvio(home, { VELVIO_SYNC_CYCLE_MS: String(CYCLE_MS) });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  reportPageTrouble(page);
  await page.goto(bootstrap);
  const pc = { name, home, shared, server, page, invoke: (command, args = {}) => invoke(page, command, args) };
  pcs[name] = pc;
  return pc;
}

/** One command on a PC's back end: its value, or a thrown error with its text. */
async function invoke(page, command, args) {
  const reply = await page.evaluate(
    async ([command, args]) =>
      fetch(`/_velvio/invoke/${command}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) }).then((r) => r.json()),
    [command, args],
  );
  if (!reply.ok) throw new Error(`${command}: ${reply.error}`);
  return reply.value;
}

/** What a PC's library holds, keyed by the path relative to its shared folder (items in the trash left out). */
async function library(pc) {
  const items = await pc.invoke('get_media_page', { offset: 0, limit: 1000 });
  const albums = await pc.invoke('get_albums');
  const albumsOf = new Map();
  for (const album of albums) {
    for (const item of await pc.invoke('get_album_media', { albumId: album.id, offset: 0, limit: 1000 })) {
      albumsOf.set(item.id, [...(albumsOf.get(item.id) ?? []), album.name].sort());
    }
  }
  const view = {};
  for (const item of items) {
    const tags = (await pc.invoke('get_media_tags', { mediaId: item.id })).map((t) => t.name).sort();
    const edits = await pc.invoke('get_edits', { mediaId: item.id });
    view[item.relative_path.replaceAll('\\', '/')] = {
      favorite: Boolean(item.is_favorite),
      tags,
      albums: albumsOf.get(item.id) ?? [],
      edited: edits !== null,
    };
  }
  return view;
}

const idOf = async (pc, name) => (await pc.invoke('get_media_page', { offset: 0, limit: 1000 })).find((m) => m.file_name === name).id;

/** Mirrors the first PC's shared folder into the second's, as a cloud client would. */
const mirror = (from, to) => cpSync(from.shared, to.shared, { recursive: true, force: true });

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-two-pcs-'));
  serverUrl = await startStandIn();
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
});

after(async () => {
  await browser?.close();
  for (const pc of Object.values(pcs)) await stopVelvio(pc.server);
  standIn?.kill();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('two PCs share one library through the sync server and the shared folder', async () => {
  const first = await startPc('first');
  mkdirSync(join(first.shared, '2024'));
  makePictures(join(first.shared, '2024'), 'harbour', PICTURES);
  // The scan's own count, so that a scan that catalogued nothing says why here, not as a push that never comes.
  const scanned = await first.invoke('add_source', { path: first.shared });
  assert.deepEqual([scanned.files_added, scanned.errors], [PICTURES, []], JSON.stringify(scanned));
  await first.invoke('set_shared_root', { path: first.shared });
  await first.invoke('start_sync');
  await eventually('the first PC pushes its library', async () => (await stateOf()).media.length === PICTURES);

  const second = await startPc('second');
  mirror(first, second);
  await second.invoke('start_sync');
  await second.invoke('set_shared_root', { path: second.shared });
  await eventually('the second PC pulls the library', async () => (await second.invoke('get_media_page', { offset: 0, limit: 100 })).length === PICTURES);
  assert.deepEqual(await library(second), await library(first));

  // Changes on the first PC reach the second.
  const a = await idOf(first, 'harbour_001.jpg');
  const b = await idOf(first, 'harbour_002.jpg');
  const c = await idOf(first, 'harbour_003.jpg');
  await first.invoke('set_media_favorite', { mediaId: a, isFavorite: true });
  const tag = await first.invoke('create_tag', { tag: { name: 'Boats', color: '#3366ff' } });
  await first.invoke('add_tags_to_media', { mediaId: a, tagIds: [tag.id ?? tag] });
  const album = await first.invoke('create_album', { name: 'Summer', description: null });
  await first.invoke('add_to_album', { albumId: album.id ?? album, mediaIds: [a, b] });
  const turned = { version: 1, rotate: 90, flip_h: false, flip_v: false, crop: null, brightness: 0, contrast: 0, saturation: 0, sharpen: 0 };
  await first.invoke('save_edits', { mediaId: b, editsJson: JSON.stringify(turned) });
  await first.invoke('delete_media_items', { mediaIds: [c] });
  const expected = await library(first);
  await eventually('the second PC learns the first PC\'s changes', async () => JSON.stringify(await library(second)) === JSON.stringify(expected));

  // A change made on the second PC during an outage of the server arrives once it is back.
  await control('faults', { route: '*', status: 503, body: 'down', count: 1_000_000 });
  const d = await idOf(second, 'harbour_004.jpg');
  await second.invoke('set_media_favorite', { mediaId: d, isFavorite: true });
  await sleep(CYCLE_MS * 8);
  await control('clear_faults');
  await eventually('the change made during the outage reaches the first PC', async () => (await library(first))['2024/harbour_004.jpg']?.favorite === true);

  // A fresh push from the first PC pairs what the server has (nothing is uploaded twice), and a
  // re-pull on the second PC refills its library; both end with equal libraries.
  const kept = PICTURES - 1;
  await first.invoke('reset_sync_state');
  assert.equal((await first.invoke('get_sync_stats')).synced_media, 0);
  await first.invoke('start_sync');
  await eventually('the first PC pairs its library again', async () => (await first.invoke('get_sync_stats')).synced_media === kept);
  assert.equal((await stateOf()).media.length, PICTURES);
  const before = new Set((await second.invoke('get_media_page', { offset: 0, limit: 100 })).map((m) => m.id));
  await second.invoke('force_repull');
  await eventually('the second PC refills its library', async () => {
    const items = await second.invoke('get_media_page', { offset: 0, limit: 100 });
    return items.length === kept && items.every((m) => !before.has(m.id));
  });
  await eventually('the libraries are equal after the re-sync and the re-pull', async () => JSON.stringify(await library(second)) === JSON.stringify(await library(first)));
  await second.page.reload();
  await second.page.locator('[role="gridcell"][data-loaded="true"]').nth(kept - 1).waitFor({ timeout: WAIT_MS });
  await second.page.screenshot({ path: join(process.env.VELVIO_SCREENSHOTS ?? work, 'two-pcs-second.png') });
});

async function stateOf() {
  const reply = await fetch(`${serverUrl}/control/state`);
  return reply.json();
}
