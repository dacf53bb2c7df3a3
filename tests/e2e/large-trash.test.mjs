// A large selection moved to the trash and back in a real browser: the move runs in one transaction
// off the command loop, and the window must show it once it answers.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { closeSession, makePictures, openSessionAnswering, showsItems } from './support.mjs';

const TOTAL = 160;
const WAIT = { timeout: 60_000 };

let work;
let session;
let page;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-large-trash-'));
  const pictures = join(work, 'Many Pictures');
  mkdirSync(pictures);
  makePictures(pictures, 'shot', TOTAL, '96x72');
  session = await openSessionAnswering(work, pictures);
  page = session.page;
  await page.goto(session.bootstrap);
  await page.getByRole('button', { name: 'Add Folder' }).click();
  await showsItems(page, TOTAL);
});

after(() => closeSession(session, work));


const firstCell = () => page.locator('[role="gridcell"]').first();
const trashDialog = (count) => page.getByRole('dialog', { name: `🗑️ Trash (${count} items)` });

test('a hundred pictures to the trash and back, and the counts follow at once', async () => {
  // The grid selects every item it holds (its first pages): a hundred here, a large move.
  await firstCell().click();
  await page.keyboard.press('Control+a');
  await page.getByText('| 100 items selected').waitFor(WAIT);
  await page.keyboard.press('Delete');
  await page.getByRole('dialog', { name: 'Hide from Library?' }).getByRole('button', { name: 'Hide' }).click();
  await showsItems(page, TOTAL - 100);
  await page.getByTestId('trash-badge').filter({ hasText: /^100$/ }).waitFor(WAIT);
  await page.getByTestId('sidebar').getByRole('button', { name: /^📁/ }).filter({ hasText: String(TOTAL - 100) }).waitFor(WAIT);

  await page.getByTestId('sidebar').getByRole('button').filter({ hasText: 'Trash' }).click();
  const trash = trashDialog(100);
  await trash.waitFor(WAIT);
  assert.equal(await trash.locator('.cell').count(), 100);
  await trash.getByRole('button', { name: 'Select All' }).click();
  await trash.getByText('100 selected').waitFor(WAIT);
  await trash.getByRole('button', { name: 'Restore' }).click();
  await trashDialog(0).getByText('Trash is empty').waitFor(WAIT);
  await trashDialog(0).getByRole('button', { name: 'Close' }).click();
  await showsItems(page, TOTAL);
  await page.getByTestId('trash-badge').waitFor({ state: 'detached', ...WAIT });
  if (process.env.VELVIO_E2E_SCREENSHOT) await page.screenshot({ path: process.env.VELVIO_E2E_SCREENSHOT });
});
