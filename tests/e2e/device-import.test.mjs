// The device import dialog in a real browser, with a memory card stood in by a folder under a
// mount root (DCIM/100TEST holding pictures made here): the card is listed and scanned, two
// pictures are imported into the default folder, they show in the library's grid, and the
// dialog's history hides them afterwards. Then an iPhone, stood in at the page's command calls
// (the headless shell has no phone), shows its photos' thumbnails, fetched five at a time.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { closeSession, makePicture, makePictures, openSession } from './support.mjs';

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
  // Both files are hidden as imported, and the list says so rather than calling the card empty.
  await dialog.getByText('All 2 files on this device were imported before and are hidden. Untick "Hide imported" to show them.').waitFor(WAIT);
  assert.equal(await dialog.getByText('No media files found on this device.').count(), 0);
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

test('an iPhone\'s photos show thumbnails fetched five at a time', async () => {
  const phone = { id: 'ios:00008030-E2E', friendly_name: 'iOS Device (00008030...)', device_type: 'phone', serial_number: '00008030-E2E' };
  const photos = Array.from({ length: 12 }, (_, i) => `IMG_${String(i + 1).padStart(4, '0')}.JPG`);
  const objects = [...photos, 'IMG_0100.MOV'].map((name) => ({
    id: `DCIM/100APPLE/${name}`, name, object_type: 'file', media_type: name.endsWith('.MOV') ? 'video' : 'photo',
    size: 2048, date_modified: '2026-01-02 03:04:05', parent_id: 'DCIM/100APPLE',
  }));
  const pictures = ['smptebars', 'testsrc2'].map((source) => {
    const file = join(work, `${source}.jpg`);
    makePicture(file, source, '300x225');
    return `data:image/jpeg;base64,${readFileSync(file).toString('base64')}`;
  });
  const answers = {
    get_connected_devices: () => [phone],
    scan_device_media: () => objects,
    get_device_import_count: () => 0,
    get_imported_source_paths: () => [],
    get_last_import_timestamp: () => null,
  };
  const asked = [];
  let inFlight = 0;
  let widest = 0;
  await page.route('**/_velvio/invoke/*', async (route) => {
    const command = decodeURIComponent(new URL(route.request().url()).pathname.split('/').pop());
    if (answers[command]) return route.fulfill({ json: { ok: true, value: answers[command]() } });
    if (command !== 'get_device_thumbnail') return route.fallback();
    const args = route.request().postDataJSON();
    inFlight++;
    widest = Math.max(widest, inFlight);
    asked.push({ ...args, at: Date.now() });
    await new Promise((resolve) => setTimeout(resolve, 100));
    inFlight--;
    return route.fulfill({ json: { ok: true, value: pictures[photos.indexOf(args.objectId.split('/').pop()) % 2] } });
  });
  try {
    await page.getByRole('toolbar').getByRole('button', { name: 'Import', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Import from Device' });
    await dialog.getByText('13 files').waitFor(WAIT);
    await dialog.getByText(/Loading thumbnails: \d+ \/ 12/).waitFor(WAIT);
    await page.waitForFunction(
      () => document.querySelectorAll('[aria-label="Device files"] img[src^="data:image/jpeg;base64,"]').length === 12, null, WAIT);
    await dialog.getByText(/Loading thumbnails/).waitFor({ state: 'detached', ...WAIT });
    await page.screenshot({ path: join(process.env.VELVIO_SCREENSHOTS ?? work, 'device-import-iphone.png') });

    assert.deepEqual(asked.map((a) => a.objectId), photos.map((name) => `DCIM/100APPLE/${name}`));
    assert.ok(asked.every((a) => a.deviceId === phone.id && a.size === 300));
    assert.equal(widest, 5);
    // The second batch starts only after the first has answered and the pause has passed.
    assert.ok(asked[5].at - asked[4].at >= 140, `batches ${asked[4].at} and ${asked[5].at}`);
    // The video keeps its pictogram.
    const video = dialog.getByRole('button', { name: /IMG_0100\.MOV/ });
    assert.equal(await video.locator('img').count(), 0);
    await dialog.getByRole('button', { name: 'Close' }).click();
  } finally {
    await page.unroute('**/_velvio/invoke/*');
  }
});
