// The keyboard in a real browser, on a folder of pictures made here: the menu bar's arrow keys,
// where the focus goes when a dialog, the slideshow or a restore in the trash takes away what had
// it, and the top of the list after a change of the sort.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { closeSession, makePictures, openSessionAnswering, showsItems } from './support.mjs';

const WAIT = { timeout: 60_000 };
/** Enough pictures for a list several screens long. */
const COUNT = 150;
const shots = process.env.VELVIO_SCREENSHOTS;

let work;
let session;
let page;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-keys-'));
  const pictures = join(work, 'Pictures');
  mkdirSync(pictures);
  makePictures(pictures, 'IMG', COUNT, '64x48');
  session = await openSessionAnswering(work, pictures);
  page = session.page;
  await page.goto(session.bootstrap);
  await page.getByRole('button', { name: 'Add Folder' }).click();
  await showsItems(page, COUNT);
  await page.locator('[role="gridcell"]').first().waitFor(WAIT);
});

after(() => closeSession(session, work));

/** What has the focus: its role and accessible label, or its tag. */
const focused = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    return `${el.getAttribute('role') ?? el.tagName.toLowerCase()}: ${el.getAttribute('aria-label') ?? el.textContent?.trim()}`;
  });

const GRID = 'grid: Media gallery';

/** Waits until the focus is on `expected` (see `focused`), and says where it is otherwise. */
async function focusIs(expected) {
  await page
    .waitForFunction(
      (expected) => {
        const el = document.activeElement;
        const now = !el || el === document.body ? 'body' : `${el.getAttribute('role') ?? el.tagName.toLowerCase()}: ${el.getAttribute('aria-label') ?? el.textContent?.trim()}`;
        return now.startsWith(expected);
      },
      expected,
      { timeout: 10_000 },
    )
    .catch(() => {});
  assert.ok((await focused()).startsWith(expected), `the focus is on ${await focused()}, not on ${expected}`);
}

/** Presses each key in turn and waits for the focus to land where its step says (null: anywhere). */
async function pressLandingOn(steps) {
  for (const [key, expected] of steps) {
    await page.keyboard.press(key);
    if (expected) await focusIs(expected);
  }
}

test('the arrow keys move through the menu bar and its menus', async () => {
  const bar = page.getByRole('navigation', { name: 'Menu bar' });
  await bar.getByRole('button', { name: 'File', exact: true }).focus();
  await pressLandingOn([
    ['ArrowRight', 'button: View'],
    ['ArrowLeft', null],
    ['ArrowLeft', 'button: Help'],
    ['ArrowRight', 'button: File'],
    ['ArrowDown', 'menuitem: Import from Device...'],
    ['ArrowRight', 'menuitem: Slideshow'],
  ]);
  assert.equal(await page.getByRole('menu').getAttribute('aria-label'), 'View');
  await pressLandingOn([
    ['ArrowDown', 'menuitem: Find Duplicates'],
    ['ArrowDown', 'menuitem: Slideshow'],
    ['ArrowUp', 'menuitem: Find Duplicates'],
    ['ArrowRight', 'menuitem: Sync Settings...'],
    ['End', 'menuitem: Check for Updates...'],
  ]);
  if (shots) await page.screenshot({ path: join(shots, 'menu-keyboard.png') });
  await pressLandingOn([['Escape', 'button: Settings']]);
  assert.equal(await page.getByRole('menu').count(), 0);
  await pressLandingOn([
    ['ArrowUp', 'menuitem: Check for Updates...'],
    ['Escape', null],
  ]);
});

test('a dialog opened from a menu gives the focus to the grid when it closes', async () => {
  await page.locator('[role="gridcell"]').nth(2).click();
  await focusIs(GRID);
  const bar = page.getByRole('navigation', { name: 'Menu bar' });
  await bar.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Sync Settings...' }).click();
  await page.getByRole('dialog', { name: /Sync/ }).waitFor(WAIT);
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached', ...WAIT });
  await focusIs(GRID);
  // The grid takes the keys again, on the item it had.
  await page.keyboard.press('ArrowRight');
  await page.locator('[role="gridcell"]').nth(3).and(page.locator('[aria-selected="true"]')).waitFor(WAIT);
});

test('the slideshow gives the focus back to the grid when it closes', async () => {
  await page.keyboard.press('p');
  const settings = page.getByRole('dialog', { name: 'Slideshow Settings' });
  await settings.waitFor(WAIT);
  await settings.getByRole('button', { name: 'Play Current View' }).click();
  await page.getByTestId('slideshow').waitFor(WAIT);
  await page.keyboard.press('Escape');
  await page.getByTestId('slideshow').waitFor({ state: 'detached', ...WAIT });
  await focusIs(GRID);
});

test('hiding the selection gives the focus to the grid, and a restore in the trash to the trash list', async () => {
  await page.locator('[role="gridcell"]').nth(0).click();
  await page.locator('[role="gridcell"]').nth(1).click({ modifiers: ['Shift'] });
  // The selection bar's button, which goes away with the selection.
  await page.getByRole('button', { name: /Hide$/ }).click();
  await page.getByRole('dialog', { name: 'Hide from Library?' }).getByRole('button', { name: 'Hide' }).click();
  await showsItems(page, COUNT - 2);
  await focusIs(GRID);

  await page.getByTestId('sidebar').getByRole('button').filter({ hasText: 'Trash' }).click();
  const trash = page.getByRole('dialog', { name: /Trash/ });
  await trash.getByRole('button', { name: /IMG_/ }).nth(1).waitFor(WAIT);
  await trash.getByRole('button', { name: /IMG_/ }).first().click();
  await trash.getByRole('button', { name: 'Restore' }).click();
  await trash.getByRole('button', { name: /IMG_/ }).nth(1).waitFor({ state: 'detached', ...WAIT });
  await focusIs('button: IMG_');
  assert.ok(await trash.evaluate((dialog) => dialog.contains(document.activeElement)));
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached', ...WAIT });
  await showsItems(page, COUNT - 1);
});

test('a change of the sort shows the top of the list', async () => {
  const grid = page.getByRole('grid', { name: 'Media gallery' });
  await grid.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
  await page.waitForFunction(() => document.querySelector('[role="grid"]').scrollTop > 1000, undefined, WAIT);
  await page.getByRole('combobox', { name: /Sort/ }).selectOption({ label: 'File Name' });
  await page.waitForFunction(() => document.querySelector('[role="grid"]').scrollTop === 0, undefined, { timeout: 10_000 }).catch(() => {});
  assert.equal(await grid.evaluate((el) => el.scrollTop), 0);
  // By name, descending (the direction stays): the last name first.
  await page.locator('[role="gridcell"][data-index="0"][aria-label^="IMG_150"]').waitFor(WAIT);
});
