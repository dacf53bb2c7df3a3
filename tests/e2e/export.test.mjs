// The export dialog in a real browser, on a folder of pictures made here: two pictures selected,
// the dialog opened with E, a destination picked, PNG at 160 px chosen, and the export followed
// to its summary; the files it wrote are checked on disk and the selection is cleared.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { closeSession, makePictures, openSessionAnswering } from './support.mjs';

const WAIT = { timeout: 60_000 };
let work;
let session;
let page;
let destination;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-export-'));
  const pictures = join(work, 'Coast');
  destination = join(work, 'Exports');
  mkdirSync(pictures);
  mkdirSync(destination);
  makePictures(pictures, 'coast', 3);
  session = await openSessionAnswering(work, pictures, destination);
  page = session.page;
  await page.goto(session.bootstrap);
  await page.getByRole('button', { name: 'Add Folder' }).click();
  await page.waitForFunction(
    () => document.querySelectorAll('[role="gridcell"][data-loaded="true"]').length === 3,
    null,
    WAIT,
  );
});

after(() => closeSession(session, work));

const cell = (n) => page.locator('[role="gridcell"]', { has: page.locator(`img[alt="coast_00${n}.jpg"]`) });

test('two selected pictures are exported as PNG at 160 px into the chosen folder', async () => {
  await cell(1).click();
  await cell(2).click({ modifiers: ['Control'] });
  await page.getByText('| 2 items selected').waitFor(WAIT);
  await page.keyboard.press('e');
  const dialog = page.getByRole('dialog', { name: 'Export Media' });
  await dialog.getByTestId('export-preview').getByText(/^2 photos \(\d+\.\d KB\)$/).waitFor(WAIT);

  await dialog.getByRole('button', { name: 'Browse...' }).click();
  await assert.doesNotReject(() =>
    page.waitForFunction((d) => document.querySelector('input[aria-label="Destination Folder"]')?.value === d, destination, WAIT),
  );
  await dialog.getByLabel('Resize images').check();
  await dialog.getByLabel('Max dimension').fill('160');
  await dialog.getByLabel('PNG').check();
  await dialog.getByLabel('Strip EXIF metadata').check();
  await page.screenshot({ path: join(process.env.VELVIO_SCREENSHOTS ?? work, 'export-dialog.png') });

  await dialog.getByRole('button', { name: 'Export 2 items' }).click();
  await dialog.getByText('Export Complete').waitFor(WAIT);
  assert.match(await dialog.getByTestId('export-summary').innerText(), /Exported\s+2/);
  await page.screenshot({ path: join(process.env.VELVIO_SCREENSHOTS ?? work, 'export-summary.png') });

  const written = readdirSync(destination).sort();
  assert.deepEqual(written, ['coast_001.png', 'coast_002.png']);
  const png = readFileSync(join(destination, 'coast_001.png'));
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  // 320 x 240 fitted into 160: the width and height in the IHDR chunk.
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [160, 120]);

  await dialog.getByRole('button', { name: 'Done' }).click();
  await page.getByRole('dialog').waitFor({ state: 'detached', ...WAIT });
  await page.getByText('| 2 items selected').waitFor({ state: 'detached', ...WAIT });
});
