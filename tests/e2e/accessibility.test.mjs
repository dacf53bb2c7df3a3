// Every view of the window checked with axe-core: no critical and no serious violation, on a
// folder of pictures made here (with a copy, so the duplicate dialog has a group to show, and a
// video), with a favourite and a video on screen.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { closeSession, makePictures, openSessionAnswering, root } from './support.mjs';

const require = createRequire(join(root, 'frontend', 'package.json'));
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const WAIT = { timeout: 60_000 };
/** Five pictures, a copy of one and a video. */
const COUNT = 7;

let work;
let session;
let page;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-axe-'));
  const pictures = join(work, 'Pictures');
  mkdirSync(join(pictures, 'Trip'), { recursive: true });
  makePictures(pictures, 'IMG', COUNT - 2);
  copyFileSync(join(pictures, 'IMG_001.jpg'), join(pictures, 'Trip', 'IMG_001.jpg'));
  const video = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10', '-t', '1', '-pix_fmt', 'yuv420p', join(pictures, 'clip.mp4')]);
  assert.equal(video.status, 0, String(video.stderr));
  session = await openSessionAnswering(work, pictures);
  page = session.page;
  await page.goto(session.bootstrap);
  await page.getByRole('button', { name: 'Add Folder' }).click();
  await page.waitForFunction((n) => document.querySelectorAll('[role="gridcell"] img').length === n, COUNT, WAIT);
  // A favourite beside the video.
  await page.locator('[role="gridcell"]').nth(1).click();
  await page.keyboard.press('f');
  await page.locator('[role="gridcell"][aria-label*="favourite"]').waitFor(WAIT);
  await page.keyboard.press('Escape');
});

after(() => closeSession(session, work));

/** The critical and serious violations of the page as it is now, and any heading out of order, one line each. */
async function violations() {
  // Through the debugging protocol, which the page's content security policy does not cover.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'critical' || v.impact === 'serious' || v.id === 'heading-order')
    .map((v) => `${v.impact} ${v.id}: ${v.nodes.map((n) => `${n.target.join(' ')} ${n.any.map((c) => c.message).join(' ')}`).join(', ')}`);
}

/** Chooses `entry` in the menu bar's `name` menu. */
async function menu(name, entry) {
  await page.getByRole('navigation', { name: 'Menu bar' }).getByRole('button', { name, exact: true }).click();
  await page.getByRole('menuitem', { name: entry }).click();
}

const views = [
  ['the library with its grid', async () => {}],
  ['a selection and its bar', async () => page.locator('[role="gridcell"]').nth(1).click()],
  ['the viewer', async () => {
    await page.locator('[role="gridcell"][aria-label^="IMG_"]').first().dblclick();
    await page.getByRole('dialog', { name: /\.jpg$/ }).waitFor(WAIT);
  }],
  ['the keyboard help', async () => {
    await page.keyboard.press('Escape');
    await page.keyboard.press('?');
    await page.getByRole('dialog', { name: 'Keyboard Shortcuts' }).waitFor(WAIT);
  }],
  ['the favourites', async () => {
    await page.keyboard.press('Escape');
    await page.getByTestId('sidebar').getByRole('button', { name: /Favorites/ }).click();
    await page.locator('[role="gridcell"][aria-label*="favourite"]').waitFor(WAIT);
  }],
  ['the library again, with the video and the favourite', async () => {
    await page.getByTestId('sidebar').getByRole('button', { name: /All Media/ }).click();
    await page.locator('[role="gridcell"][aria-label*="video"]').waitFor(WAIT);
  }],
  ['the duplicate dialog', async () => {
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Find Duplicates' }).first().click();
    await page.getByRole('dialog', { name: 'Duplicate Detection' }).waitFor(WAIT);
  }],
  ['the duplicate dialog with its results', async () => {
    const dialog = page.getByRole('dialog', { name: 'Duplicate Detection' });
    const compute = dialog.getByRole('button', { name: /^Compute Hashes/ });
    if (await compute.isEnabled()) await compute.click();
    await dialog.getByRole('button', { name: 'All Hashes Computed' }).waitFor(WAIT);
    await dialog.getByRole('button', { name: 'Find Duplicates' }).click();
    await dialog.getByText('KEEP', { exact: true }).first().waitFor(WAIT);
  }],
  ['the tag editor', async () => {
    await page.keyboard.press('Escape');
    await page.getByTitle('Create tag').click();
    await page.getByRole('dialog', { name: 'Create Tag' }).waitFor(WAIT);
  }],
  ['the slideshow settings from the library', async () => {
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached', ...WAIT });
    await page.keyboard.press('p');
    await page.getByRole('dialog', { name: /Slideshow/ }).waitFor(WAIT);
  }],
  ['the trash, with an item in it', async () => {
    await page.keyboard.press('Escape');
    await page.locator('[role="gridcell"]').nth(3).click();
    await page.keyboard.press('Delete');
    await page.getByRole('dialog', { name: 'Hide from Library?' }).getByRole('button', { name: 'Hide' }).click();
    await page.getByTestId('trash-badge').waitFor(WAIT);
    await page.getByTestId('sidebar').getByRole('button').filter({ hasText: 'Trash' }).click();
    await page.getByRole('dialog', { name: /Trash/ }).waitFor(WAIT);
  }],
  ['the update dialog', async () => {
    await page.keyboard.press('Escape');
    await menu('Settings', 'Check for Updates...');
    await page.getByRole('dialog', { name: /Update/ }).waitFor(WAIT);
  }],
  ['the sync settings', async () => {
    await page.keyboard.press('Escape');
    await menu('Settings', 'Sync Settings...');
    await page.getByRole('dialog', { name: /Sync/ }).waitFor(WAIT);
  }],
  ['the slideshow settings', async () => {
    await page.keyboard.press('Escape');
    await menu('Settings', 'Slideshow Settings...');
    await page.getByRole('dialog', { name: /Slideshow/ }).waitFor(WAIT);
  }],
  ['the export dialog', async () => {
    await page.keyboard.press('Escape');
    await page.locator('[role="gridcell"]').nth(2).click();
    await page.keyboard.press('e');
    await page.getByRole('dialog', { name: /Export/ }).waitFor(WAIT);
  }],
  ['the create album dialog', async () => {
    await page.keyboard.press('Escape');
    await page.getByTitle('Create album').click();
    await page.getByRole('dialog', { name: 'Create Album' }).waitFor(WAIT);
  }],
];

test('every view has no critical or serious accessibility violation, and its headings are in order', async () => {
  const found = [];
  for (const [name, show] of views) {
    try {
      await show();
    } catch (e) {
      found.push(`${name}: could not be shown (${e.message.split('\n')[0]})`);
      continue;
    }
    for (const line of await violations()) found.push(`${name}: ${line}`);
  }
  assert.deepEqual(found, []);
});
