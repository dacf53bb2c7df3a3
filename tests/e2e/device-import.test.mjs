// The device import dialog in a real browser, with a memory card stood in by a folder under a
// mount root (DCIM/100TEST holding pictures made here): the card is listed and scanned, two
// pictures are imported into the default folder, they show in the library's grid, and the
// dialog's history hides them afterwards.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { closeSession, makePictures, openSession } from './support.mjs';

const WAIT = { timeout: 60_000 };
let work;
let session;
let page;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-import-'));
  const camera = join(work, 'media', 'CARD', 'DCIM', '100TEST');
  mkdirSync(camera, { recursive: true });
  mkdirSync(join(work, 'home', 'Pictures'), { recursive: true });
  makePictures(camera, 'card', 2);
  session = await openSession(work, {
    VELVIO_MOUNT_ROOTS: join(work, 'media'),
    HOME: join(work, 'home'),
    XDG_CONFIG_HOME: join(work, 'home', '.config'),
  });
  page = session.page;
  await page.goto(session.bootstrap);
});

after(() => closeSession(session, work));

test('two pictures of a card are imported into the library and then hidden as imported', async () => {
  await page.getByRole('toolbar').getByRole('button', { name: 'Import', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Import from Device' });
  await dialog.getByRole('button', { name: /CARD/ }).waitFor(WAIT);
  await dialog.getByText('2 files').waitFor(WAIT);
  await dialog.getByLabel('Select All').check();
  await dialog.getByText('2 selected', { exact: true }).waitFor(WAIT);
  await page.screenshot({ path: join(process.env.VELVIO_SCREENSHOTS ?? work, 'device-import-dialog.png') });

  await dialog.getByRole('button', { name: 'Import 2 Selected' }).click();
  const result = dialog.getByTestId('import-result');
  await result.getByText('2 imported').waitFor(WAIT);
  await dialog.getByText('Hide imported (2)').waitFor(WAIT);
  await dialog.getByText('No media files found on this device.').waitFor(WAIT);
  await page.screenshot({ path: join(process.env.VELVIO_SCREENSHOTS ?? work, 'device-import-result.png') });

  const month = new Date();
  const folder = join(work, 'home', 'Pictures', 'Velvio', 'Imports',
    `${month.getFullYear()}-${String(month.getMonth() + 1).padStart(2, '0')}`);
  assert.deepEqual(readdirSync(folder).sort(), ['card_001.jpg', 'card_002.jpg']);
  assert.match(await result.innerText(), new RegExp(`Saved to: ${folder.replace(/[/\\.]/g, '\\$&')}`));

  await dialog.getByRole('button', { name: 'Close' }).click();
  await page.waitForFunction(() => document.querySelectorAll('[role="gridcell"]').length === 2, null, WAIT);
  await page.locator('img[alt="card_001.jpg"]').waitFor(WAIT);
  // The import folder became a source of the library, and the sidebar lists it.
  await page.waitForFunction(
    () => !document.querySelector('[data-testid="sidebar"]')?.textContent?.includes('No folders added'), null, WAIT);
});
