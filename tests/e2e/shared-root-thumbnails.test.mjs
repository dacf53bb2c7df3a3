// Choosing the sync shared folder over a library that has its thumbnails already: the library's
// folder is chosen in the sync settings, and every tile keeps its thumbnail, now kept in the
// folder's own `.velvio` cache; the count of missing thumbnails says 0 and the local cache keeps
// no copy of them.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { closeSession, makePictures, openSessionAnswering, showsItems } from './support.mjs';

const WAIT = { timeout: 90_000 };
let work;
let session;
let page;
const shots = () => process.env.VELVIO_SCREENSHOTS ?? work;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-shared-thumbs-'));
  const photos = join(work, 'Photos');
  mkdirSync(join(photos, '2024', 'Trip'), { recursive: true });
  mkdirSync(join(photos, 'Scans'));
  makePictures(join(photos, '2024', 'Trip'), 'trip', 6);
  makePictures(join(photos, 'Scans'), 'scan', 3);
  // The first picker is "Add Folder", the second the sync settings' "Browse...".
  session = await openSessionAnswering(work, photos, photos);
  page = session.page;
  await page.goto(session.bootstrap);
});

after(() => closeSession(session, work));

const invoke = (command, args = {}) =>
  page.evaluate(
    async ({ command, args }) =>
      (await fetch(`/_velvio/invoke/${command}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) })).json(),
    { command, args },
  );

/** Waits until every tile of the grid shows a decoded thumbnail. */
const everyTileHasItsThumbnail = (count) =>
  page.waitForFunction(
    (count) => {
      const cells = [...document.querySelectorAll('[role="gridcell"][data-loaded="true"]')];
      return cells.length === count && cells.every((cell) => cell.querySelector('img')?.naturalWidth > 0);
    },
    count,
    WAIT,
  );

test('the thumbnails already made follow the library into the shared folder', async () => {
  await page.getByRole('button', { name: 'Add Folder' }).click();
  await showsItems(page, 9, WAIT);
  await everyTileHasItsThumbnail(9);
  const local = join(work, 'local', 'Velvio', 'thumbnails');
  // The thumbnail files, without the scratch folder of a thumbnail job that may still be ending.
  const madeHere = () => readdirSync(local).filter((name) => !name.startsWith('.velvio-making-'));
  assert.equal(madeHere().length, 9);

  await page.getByTestId('sync-status-row').getByRole('button', { name: 'Sync Settings' }).click();
  const dialog = page.getByRole('dialog', { name: 'Sync Settings' });
  await dialog.getByRole('button', { name: 'Browse...' }).click();
  const photos = join(work, 'Photos');
  await page.waitForFunction((path) => document.querySelector('[data-testid="shared-root"]')?.textContent === path, photos, WAIT);
  await dialog.getByRole('button', { name: 'Close' }).click();

  await page.waitForFunction(
    () => fetch('/_velvio/invoke/get_thumbnail_pending_count', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
      .then((r) => r.json())
      .then((reply) => reply.value === 0),
    null,
    { ...WAIT, polling: 250 },
  );
  const shared = join(photos, '.velvio', 'thumbnails');
  for (let i = 1; i <= 6; i++) assert.ok(existsSync(join(shared, '2024', 'Trip', `trip_00${i}.jpg.jpg`)), `trip_00${i}`);
  for (let i = 1; i <= 3; i++) assert.ok(existsSync(join(shared, 'Scans', `scan_00${i}.jpg.jpg`)), `scan_00${i}`);
  assert.deepEqual(madeHere(), []);
  assert.equal((await invoke('get_filtered_media_count', { favoritesOnly: false, missingThumbnail: true })).value, 0);

  // The grid shows them, and so does a fresh page.
  await everyTileHasItsThumbnail(9);
  await page.screenshot({ path: join(shots(), 'shared-root-thumbnails.png') });
  await page.reload();
  await showsItems(page, 9, WAIT);
  await everyTileHasItsThumbnail(9);
});
