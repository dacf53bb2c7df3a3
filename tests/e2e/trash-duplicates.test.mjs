// Favourites, the trash, the duplicate dialog and the folder settings in a real browser, on a
// folder of pictures made here with two exact copies among them.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { closeSession, makePicture, missingCommands, openSessionAnswering, showsItems } from './support.mjs';

// Pictures that look nothing alike, named after what they show, and two copies.
const PICTURES = {
  clock: 'testsrc',
  pattern: 'testsrc2',
  bars: 'smptebars',
  fractal: 'mandelbrot',
  rgb: 'rgbtestsrc',
  spectrum: 'colorspectrum',
  triangles: 'sierpinski',
};
const COPIES = { 'bars copy': 'bars', 'fractal copy': 'fractal' };
const TOTAL = Object.keys(PICTURES).length + Object.keys(COPIES).length;
const WAIT = { timeout: 60_000 };

// The commands each test needs beyond those of the library page.
const NEEDS = {
  trash: ['set_bulk_favorite', 'delete_media_items', 'get_trashed_media', 'restore_media_items', 'empty_trash'],
  duplicates: ['compute_phashes', 'find_duplicates', 'set_duplicate_keeper', 'delete_media_items', 'auto_resolve_duplicates', 'get_trashed_media'],
  folder: ['update_source'],
};

let work;
let session;
let page;
/** The commands of NEEDS that this build's back end lacks. */
let lacking = new Set();
/** The texts of any alert or confirm box of the browser's that showed. */
const browserBoxes = [];

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-trash-'));
  const pictures = join(work, 'Holiday Pictures');
  mkdirSync(pictures);
  for (const [name, source] of Object.entries(PICTURES)) makePicture(join(pictures, `${name}.jpg`), source);
  for (const [copy, original] of Object.entries(COPIES)) copyFileSync(join(pictures, `${original}.jpg`), join(pictures, `${copy}.jpg`));
  session = await openSessionAnswering(work, pictures);
  page = session.page;
  // Every question is the application's own: a box of the browser's is a fault.
  page.on('dialog', (dialog) => {
    browserBoxes.push(dialog.message());
    void dialog.dismiss();
  });
  await page.goto(session.bootstrap);
  lacking = await missingCommands(page, Object.values(NEEDS).flat());

  // The folder is added and scanned, and every picture gets its thumbnail (the hashes need them).
  await page.getByRole('button', { name: 'Add Folder' }).click();
  await page.waitForFunction(
    (total) => document.querySelectorAll('[role="gridcell"] img').length === total &&
      [...document.querySelectorAll('[role="gridcell"] img')].every((img) => img.complete && img.naturalWidth > 0),
    TOTAL,
    WAIT,
  );
});

after(() => closeSession(session, work));

/** Why a test cannot run against this build, or null. */
function gap(needs) {
  const missing = [...new Set(needs)].filter((command) => lacking.has(command));
  return missing.length > 0 ? `the back end has no ${missing.join(', ')}` : null;
}

const cell = (name) => page.locator('[role="gridcell"]', { has: page.locator(`img[alt="${name}.jpg"]`) });
const sidebarRow = (text) => page.getByTestId('sidebar').getByRole('button').filter({ hasText: text });
const trashBadge = () => page.getByTestId('trash-badge');
const trashView = () => page.getByRole('dialog', { name: /Trash \(\d+ items\)/ });


/** The file names shown in the open trash view. */
async function trashNames() {
  return (await trashView().locator('.cell .name').allTextContents()).sort();
}

test('favourites by keyboard, then three items to the trash, one back, and the trash emptied', async (t) => {
  const missing = gap(NEEDS.trash);
  if (missing) return t.skip(missing);

  await cell('clock').click();
  await cell('pattern').click({ modifiers: ['Control'] });
  await page.keyboard.press('f');
  await page.waitForFunction(
    () => [...document.querySelectorAll('[role="gridcell"]')].filter((c) => c.querySelector('.badge.fav')).length === 2,
    null,
    WAIT,
  );
  assert.match(await cell('clock').getAttribute('aria-label'), /, favourite$/);
  assert.match(await cell('pattern').getAttribute('aria-label'), /, favourite$/);

  await cell('rgb').click();
  await cell('spectrum').click({ modifiers: ['Control'] });
  await cell('triangles').click({ modifiers: ['Control'] });
  await page.keyboard.press('Delete');
  await page.getByRole('dialog', { name: 'Hide from Library?' }).getByRole('button', { name: 'Hide' }).click();
  await showsItems(page, TOTAL - 3);
  // The badge and the folder's count follow at once, before the trash was ever opened.
  await trashBadge().filter({ hasText: /^3$/ }).waitFor(WAIT);
  await page.getByTestId('sidebar').getByRole('button', { name: /^📁/ }).filter({ hasText: String(TOTAL - 3) }).waitFor(WAIT);

  await sidebarRow('Trash').click();
  await page.getByRole('dialog', { name: '🗑️ Trash (3 items)' }).waitFor(WAIT);
  assert.deepEqual(await trashNames(), ['rgb.jpg', 'spectrum.jpg', 'triangles.jpg']);

  await trashView().getByRole('button', { name: 'rgb.jpg' }).click();
  await trashView().getByRole('button', { name: 'Restore' }).click();
  await page.getByRole('dialog', { name: '🗑️ Trash (2 items)' }).waitFor(WAIT);
  assert.deepEqual(await trashNames(), ['spectrum.jpg', 'triangles.jpg']);
  // The Restore button went with its item, and the focus with it: Escape still closes the trash.
  assert.equal(await trashView().getByRole('button', { name: 'Restore' }).count(), 0);
  await page.keyboard.press('Escape');
  await trashView().waitFor({ state: 'detached', ...WAIT });
  await sidebarRow('Trash').click();
  await page.getByRole('dialog', { name: '🗑️ Trash (2 items)' }).waitFor(WAIT);

  await trashView().getByRole('button', { name: 'Empty Trash' }).click();
  const confirm = page.getByRole('dialog', { name: 'Empty Trash?' });
  assert.match(await confirm.textContent(), /remove all 2 items from your library/);
  await confirm.getByRole('button', { name: 'Empty Trash' }).click();
  await trashView().getByText('Trash is empty').waitFor(WAIT);

  await trashView().getByRole('button', { name: 'Close' }).click();
  await showsItems(page, TOTAL - 2);
  await trashBadge().waitFor({ state: 'detached', ...WAIT });
});

test('the duplicate dialog finds the copies, takes a new keeper and sends the others to the trash', async (t) => {
  const missing = gap([...NEEDS.trash, ...NEEDS.duplicates]);
  if (missing) return t.skip(missing);
  const live = TOTAL - 2;

  await page.getByRole('button', { name: 'Find Duplicates' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'Duplicate Detection' });
  await dialog.getByRole('button', { name: `Compute Hashes (${live} pending)` }).click();
  await dialog.getByRole('button', { name: 'All Hashes Computed' }).waitFor(WAIT);

  // A threshold of 1: the copies match, pictures that look nothing alike do not.
  await dialog.getByRole('slider').evaluate((slider) => {
    slider.value = '1';
    slider.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await dialog.getByText('Threshold: 1 (strict)').waitFor(WAIT);
  await dialog.getByRole('button', { name: 'Find Duplicates' }).click();
  await dialog.getByText('Duplicate Groups (2)').waitFor(WAIT);

  const cards = dialog.getByTestId('duplicate-member');
  const cardNames = () => cards.locator('.name').allTextContents();
  const groups = dialog.getByRole('list', { name: 'Duplicate groups' }).getByRole('button');
  assert.deepEqual(
    (await groups.allTextContents()).map((text) => text.replace(/\s+/g, ' ').trim()),
    ['2 items similar 98% similar', '2 items similar 98% similar'],
  );

  // Review the second group, then give the first group the copy that was not its keeper.
  await groups.nth(1).click();
  assert.equal(await groups.nth(1).getAttribute('aria-current'), 'true');
  await groups.nth(0).click();
  const [keeper, other] = await cardNames();
  // Each card says where its copy lives: the folder, relative to the library folder that holds it.
  assert.deepEqual(await cards.getByTestId('duplicate-folder').allTextContents(), ['📁 Holiday Pictures', '📁 Holiday Pictures']);
  assert.match(await cards.nth(0).textContent(), /KEEP/);
  await cards.nth(1).getByRole('button', { name: 'Set as Keeper' }).click();
  await page.waitForFunction(
    (name) => document.querySelector('[data-testid="duplicate-member"]')?.querySelector('.name')?.textContent === name,
    other,
    WAIT,
  );
  assert.match(await cards.nth(0).textContent(), /KEEP/);
  assert.doesNotMatch(await cards.nth(1).textContent(), /KEEP/);

  // That group goes to the trash as chosen; step 3 keeps the other group's shown keeper, which
  // (the copies being alike in every way) is not the one the back end's own rule would choose.
  await dialog.getByRole('button', { name: 'Move to Trash (Keep Selected)' }).click();
  await dialog.getByText('Duplicate Groups (1)').waitFor(WAIT);
  const lastGroup = await cardNames();
  assert.match(await cards.nth(0).textContent(), /KEEP/);
  await dialog.getByRole('button', { name: 'Move to Trash', exact: true }).click();
  await page.getByRole('dialog', { name: 'Move to Trash?' }).getByRole('button', { name: 'Move to Trash' }).click();
  await page.getByTestId('notices').getByText('Moved 1 duplicate to the trash.').waitFor(WAIT);
  await dialog.getByText('No duplicate groups found. Run "Find Duplicates" to scan your library.').waitFor(WAIT);
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached', ...WAIT });

  // The library behind the dialog has let the copies go; the trash holds them.
  await showsItems(page, live - 2);
  await sidebarRow('Trash').click();
  await page.getByRole('dialog', { name: '🗑️ Trash (2 items)' }).waitFor(WAIT);
  const trashed = await trashNames();
  assert.equal(trashed.length, 2);
  assert.ok(trashed.includes(keeper), `${keeper} was not kept`);
  assert.ok(trashed.includes(lastGroup[1]) && !trashed.includes(lastGroup[0]), `${lastGroup[0]} was shown as kept`);
  await trashView().getByRole('button', { name: 'Close' }).click();
  await trashBadge().filter({ hasText: '2' }).waitFor(WAIT);
  assert.deepEqual(browserBoxes, []);
});

test('a folder renamed in its settings shows under the new name in the sidebar', async (t) => {
  const missing = gap(NEEDS.folder);
  if (missing) return t.skip(missing);

  const folderRow = () => page.getByTestId('sidebar').getByRole('button', { name: /^📁/ });
  await folderRow().click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Settings...' }).click();
  const settings = page.getByRole('dialog', { name: 'Folder Settings' });
  const name = settings.getByRole('textbox');
  assert.equal(await name.getAttribute('placeholder'), 'Holiday Pictures');
  await name.fill('Summer 2024');
  await name.press('Enter');
  await settings.waitFor({ state: 'detached', ...WAIT });
  await sidebarRow('Summer 2024').waitFor(WAIT);

  // An emptied name gives the folder its own name back.
  await folderRow().click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Settings...' }).click();
  await settings.getByRole('textbox').fill('');
  await settings.getByRole('button', { name: 'Save' }).click();
  await sidebarRow('Holiday Pictures').waitFor(WAIT);
  assert.equal(await sidebarRow('Summer 2024').count(), 0);
});
