// What the screens show in a real browser, on a folder of pictures made here (with a copy, so the
// duplicate dialog has a group): the theme reaches the scrollbars, the tick boxes, the grid's width
// and the viewer's sliders, the duplicate results come into view, and the sidebar's album count
// follows the trash.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { closeSession, makePictures, openSessionAnswering, showsItems } from './support.mjs';

const WAIT = { timeout: 60_000 };
const COUNT = 8;
const shots = process.env.VELVIO_SCREENSHOTS;

let work;
let session;
let page;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-screens-'));
  const pictures = join(work, 'Pictures');
  mkdirSync(join(pictures, 'Copies'), { recursive: true });
  makePictures(pictures, 'IMG', COUNT - 1, '320x240');
  copyFileSync(join(pictures, 'IMG_001.jpg'), join(pictures, 'Copies', 'IMG_001.jpg'));
  session = await openSessionAnswering(work, pictures);
  page = session.page;
  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.goto(session.bootstrap);
  await page.getByRole('button', { name: 'Add Folder' }).click();
  await showsItems(page, COUNT);
  await page.waitForFunction((n) => document.querySelectorAll('[role="gridcell"] img').length === n, COUNT, WAIT);
});

after(() => closeSession(session, work));

const sidebar = () => page.getByTestId('sidebar');
const trash = () => page.getByRole('dialog', { name: /Trash/ });

/** Waits until the sidebar's row of `name` shows `count`. */
async function sidebarCount(name, count) {
  const row = sidebar().getByRole('button').filter({ hasText: name });
  await page
    .waitForFunction(
      ([name, count]) =>
        [...document.querySelectorAll('[data-testid="sidebar"] button')].some(
          (b) => b.textContent.includes(name) && b.querySelector('.count')?.textContent.trim() === String(count),
        ),
      [name, count],
      { timeout: 15_000 },
    )
    .catch(() => {});
  assert.equal((await row.locator('.count').textContent()).trim(), String(count), `${name} in the sidebar`);
}

test('the theme: dark scrollbars, tick boxes in its colours, a grid as wide as its place', async () => {
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'dark');
  const favourites = page.getByRole('checkbox', { name: 'Favorites' });
  const box = await favourites.evaluate((el) => {
    const style = getComputedStyle(el);
    return { width: el.getBoundingClientRect().width, background: style.backgroundColor, appearance: style.appearance };
  });
  assert.equal(box.appearance, 'none');
  assert.ok(box.width >= 15, `a tick box ${box.width} px wide`);
  assert.equal(box.background, 'rgb(26, 26, 26)');
  await favourites.check();
  assert.equal(await favourites.evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(59, 130, 246)');
  await favourites.uncheck();

  // The columns of a full row end at the grid's right edge: the cells share what 158-pixel
  // columns leave over.
  const room = await page.evaluate(() => {
    const grid = document.querySelector('[role="grid"]');
    const cell = grid.querySelector('[role="gridcell"]').getBoundingClientRect();
    const columns = Math.floor((grid.clientWidth + 8) / 158);
    return grid.clientWidth - (columns * (cell.width + 8) - 8);
  });
  assert.ok(Math.abs(room) < 1, `${room} px left unused at the right of the grid`);
  if (shots) await page.screenshot({ path: join(shots, 'grid-1920.png') });
});

test('the viewer\'s slider values keep a gap from the next label', async () => {
  await page.locator('[role="gridcell"][aria-label^="IMG_"]').first().dblclick();
  const viewer = page.getByRole('dialog', { name: /\.jpg$/ });
  await viewer.getByRole('slider').first().waitFor(WAIT);
  const gaps = await viewer.evaluate((dialog) => {
    const labels = [...dialog.querySelectorAll('label')].filter((l) => l.querySelector('input[type="range"]'));
    return labels.slice(0, -1).map((label, i) => {
      const value = label.querySelector('.value').getBoundingClientRect();
      const next = labels[i + 1].querySelector('span').getBoundingClientRect();
      return next.top >= value.bottom ? Infinity : next.left - value.right;
    });
  });
  assert.ok(gaps.length >= 3, `${gaps.length} slider gaps`);
  for (const gap of gaps) assert.ok(gap >= 8, `a slider value ${gap} px from the next label`);
  if (shots) await page.screenshot({ path: join(shots, 'viewer-sliders.png') });
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached', ...WAIT });
});

test('the duplicate results come into view in their dialog', async () => {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.getByRole('button', { name: 'Find Duplicates' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'Duplicate Detection' });
  await dialog.waitFor(WAIT);
  const compute = dialog.getByRole('button', { name: /^Compute Hashes/ });
  if (await compute.isEnabled()) await compute.click();
  await dialog.getByRole('button', { name: 'All Hashes Computed' }).waitFor(WAIT);
  await dialog.getByRole('button', { name: 'Find Duplicates' }).click();
  const title = dialog.getByRole('heading', { name: /Duplicate Groups/ });
  await title.waitFor(WAIT);
  await page.waitForFunction(() => {
    const title = [...document.querySelectorAll('h3')].find((h) => h.textContent.startsWith('Duplicate Groups'));
    const body = title?.closest('.body');
    if (!title || !body) return false;
    const t = title.getBoundingClientRect();
    const b = body.getBoundingClientRect();
    return t.top >= b.top && t.bottom <= b.bottom;
  }, undefined, { timeout: 10_000 }).catch(() => {});
  const [t, b] = await title.evaluate((el) => [el.getBoundingClientRect(), el.closest('.body').getBoundingClientRect()].map((r) => ({ top: r.top, bottom: r.bottom })));
  assert.ok(t.top >= b.top && t.bottom <= b.bottom, `the results' title at ${t.top}-${t.bottom}, the dialog shows ${b.top}-${b.bottom}`);
  await dialog.getByText('KEEP', { exact: true }).first().waitFor(WAIT);
  if (shots) await page.screenshot({ path: join(shots, 'duplicates-results.png') });
  await page.keyboard.press('Escape');
});

test('the sidebar counts an album\'s live items and follows the trash, a restore and emptying it', async () => {
  await sidebar().getByTitle('Create album').click();
  const create = page.getByRole('dialog', { name: 'Create Album' });
  await create.getByRole('textbox').first().fill('Summer trip');
  await create.getByRole('button', { name: /Create/ }).click();
  await create.waitFor({ state: 'detached', ...WAIT });

  const cells = page.locator('[role="gridcell"]');
  await cells.nth(0).click();
  await cells.nth(5).click({ modifiers: ['Shift'] });
  await page.getByRole('button', { name: /Add to Album/ }).click();
  await page.getByRole('menuitem', { name: 'Summer trip' }).click();
  await sidebarCount('Summer trip', 6);

  // Five of the six go to the trash.
  await cells.nth(0).click();
  await cells.nth(4).click({ modifiers: ['Shift'] });
  await page.keyboard.press('Delete');
  await page.getByRole('dialog', { name: 'Hide from Library?' }).getByRole('button', { name: 'Hide' }).click();
  await showsItems(page, COUNT - 5);
  await sidebarCount('Summer trip', 1);
  await sidebar().getByRole('button').filter({ hasText: 'Summer trip' }).click();
  await showsItems(page, 1).catch(() => {});
  assert.equal((await page.getByTestId('view-count').textContent()).trim(), '1 item');

  // Two come back; the trash is emptied of the rest.
  await sidebar().getByRole('button').filter({ hasText: 'Trash' }).click();
  await trash().getByRole('button', { name: /IMG_/ }).nth(4).waitFor(WAIT);
  await trash().getByRole('button', { name: /IMG_/ }).nth(0).click();
  await trash().getByRole('button', { name: /IMG_/ }).nth(1).click();
  await trash().getByRole('button', { name: 'Restore' }).click();
  await trash().getByRole('button', { name: /IMG_/ }).nth(3).waitFor({ state: 'detached', ...WAIT });
  await sidebarCount('Summer trip', 3);
  await trash().getByRole('button', { name: 'Empty Trash' }).click();
  await page.getByRole('dialog', { name: 'Empty Trash?' }).getByRole('button', { name: 'Empty Trash' }).click();
  await trash().getByText('Trash is empty').waitFor(WAIT);
  await sidebarCount('Summer trip', 3);
  if (shots) await page.screenshot({ path: join(shots, 'sidebar-counts.png') });
  await page.keyboard.press('Escape');
  await trash().waitFor({ state: 'detached', ...WAIT });
  await sidebar().getByRole('button', { name: /All Media/ }).click();
  await showsItems(page, COUNT - 3);
});
