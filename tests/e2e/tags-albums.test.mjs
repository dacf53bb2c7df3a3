// Tags and albums in a real browser, on a folder of pictures made here: a tag made and renamed in
// the tag editor, the bulk tag dialog on a selection, an album made in the sidebar and filled by
// dragging items onto it and through the album menu, with the sidebar's counts and the pages of
// the tag and the album following.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { closeSession, makePictures, missingCommands, openSessionAnswering } from './support.mjs';

const TOTAL = 6;
const WAIT = { timeout: 60_000 };

// The commands each test needs beyond those of the library page.
const NEEDS = {
  tags: ['create_tag', 'update_tag', 'get_tags', 'search_tags', 'add_tags_to_media_bulk'],
  albums: ['create_album', 'get_albums', 'add_to_album', 'get_album_media', 'get_album_media_count'],
};

let work;
let session;
let page;
/** The commands of NEEDS that this build's back end lacks. */
let lacking = new Set();

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-tags-'));
  const pictures = join(work, 'Harbour');
  mkdirSync(pictures);
  makePictures(pictures, 'harbour', TOTAL);
  session = await openSessionAnswering(work, pictures);
  page = session.page;
  await page.goto(session.bootstrap);
  lacking = await missingCommands(page, Object.values(NEEDS).flat());

  await page.getByRole('button', { name: 'Add Folder' }).click();
  await showsItems(TOTAL);
});

after(() => closeSession(session, work));

/** Why a test cannot run against this build, or null. */
function gap(needs) {
  const missing = needs.filter((command) => lacking.has(command));
  return missing.length > 0 ? `the back end has no ${missing.join(', ')}` : null;
}

const cell = (n) => page.locator('[role="gridcell"]', { has: page.locator(`img[alt="harbour_00${n}.jpg"]`) });
const sidebarRow = (name) =>
  page.getByTestId('sidebar').getByRole('button').filter({ has: page.locator('.name', { hasText: new RegExp(`^${name}$`) }) });
const viewTitle = () => page.locator('[data-testid="library-page"] .title-area h2');

/** Waits until the sidebar's row `name` shows `count`. */
async function rowCounts(name, count) {
  await sidebarRow(name).locator('.count', { hasText: new RegExp(`^${count}$`) }).waitFor(WAIT);
}

/** Waits until the view's header counts `count` items and the grid shows as many loaded cells. */
async function showsItems(count) {
  await page.waitForFunction(
    (count) =>
      document.querySelector('[data-testid="view-count"]')?.textContent?.trim() === `${count} items` &&
      document.querySelectorAll('[role="gridcell"][data-loaded="true"]').length === count,
    count,
    WAIT,
  );
}

/** Selects the pictures numbered `first`, `...others` with a click and Ctrl+clicks. */
async function select(first, ...others) {
  await cell(first).click();
  for (const n of others) await cell(n).click({ modifiers: ['Control'] });
  await page.getByText(others.length > 0 ? `| ${others.length + 1} items selected` : `| Selected: harbour_00${first}.jpg`).waitFor(WAIT);
}

test('a tag made and renamed in the tag editor goes on three items through the bulk tag dialog', async (t) => {
  const missing = gap(NEEDS.tags);
  if (missing) return t.skip(missing);

  await page.getByTitle('Create tag').click();
  const creator = page.getByRole('dialog', { name: 'Create Tag' });
  await creator.getByPlaceholder('Enter tag name').fill('Beach');
  await creator.getByRole('button', { name: 'Select color #22c55e' }).click();
  await creator.getByRole('button', { name: 'Create' }).click();
  await creator.waitFor({ state: 'detached', ...WAIT });
  await rowCounts('Beach', 0);
  assert.equal(await sidebarRow('Beach').locator('.dot').evaluate((dot) => dot.style.background), 'rgb(34, 197, 94)');

  await sidebarRow('Beach').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Edit Tag' }).click();
  const editor = page.getByRole('dialog', { name: 'Edit Tag' });
  await editor.getByPlaceholder('Enter tag name').fill('Seaside');
  await editor.getByPlaceholder('Enter tag name').press('Enter');
  await editor.waitFor({ state: 'detached', ...WAIT });
  await rowCounts('Seaside', 0);
  assert.equal(await sidebarRow('Beach').count(), 0);

  // Three items get the renamed tag and one made in the dialog's own field.
  await select(1, 2, 3);
  await page.keyboard.press('t');
  const dialog = page.getByRole('dialog', { name: 'Add Tags' });
  await dialog.getByText('3 items selected').waitFor(WAIT);
  // A tag found by the field is taken with a click on its suggestion, which the field's leaving
  // does not close before the click lands; a new one with Enter.
  const field = dialog.getByRole('combobox', { name: 'Search or create tag' });
  await field.fill('sea');
  await dialog.getByRole('option', { name: /Seaside/ }).click();
  await dialog.getByRole('button', { name: 'Remove tag Seaside' }).waitFor(WAIT);
  assert.equal(await dialog.getByRole('button', { name: /Seaside/, pressed: true }).count(), 1);
  await field.fill('Sunny');
  await dialog.getByRole('option', { name: '+ Create "Sunny"' }).waitFor(WAIT);
  await field.press('Enter');
  await dialog.getByRole('button', { name: 'Remove tag Sunny' }).waitFor(WAIT);
  await dialog.getByRole('button', { name: 'Add 2 Tags' }).click();
  await dialog.waitFor({ state: 'detached', ...WAIT });
  await rowCounts('Seaside', 3);
  await rowCounts('Sunny', 3);

  await sidebarRow('Seaside').click();
  await showsItems(3);
  assert.equal(await viewTitle().textContent(), 'Seaside');
  const names = await page.locator('[role="gridcell"] img').evaluateAll((imgs) => imgs.map((img) => img.alt).sort());
  assert.deepEqual(names, ['harbour_001.jpg', 'harbour_002.jpg', 'harbour_003.jpg']);

  // One more, dropped from the library onto the tag's row.
  await sidebarRow('All Media').click();
  await showsItems(TOTAL);
  await cell(6).dragTo(sidebarRow('Seaside'));
  await rowCounts('Seaside', 4);
  await sidebarRow('Seaside').click();
  await showsItems(4);
  await sidebarRow('All Media').click();
  await showsItems(TOTAL);
});

test('an album made in the sidebar takes two items dragged onto it and one from the album menu', async (t) => {
  const missing = gap(NEEDS.albums);
  if (missing) return t.skip(missing);

  await page.getByTitle('Create album').click();
  const creator = page.getByRole('dialog', { name: 'Create Album' });
  await creator.getByPlaceholder('Album name').fill('Harbour walk');
  await creator.getByRole('button', { name: 'Create' }).click();
  await creator.waitFor({ state: 'detached', ...WAIT });
  await rowCounts('Harbour walk', 0);

  await select(4, 5);
  await cell(5).dragTo(sidebarRow('Harbour walk'));
  await rowCounts('Harbour walk', 2);

  await sidebarRow('Harbour walk').click();
  await showsItems(2);
  assert.equal(await viewTitle().textContent(), 'Harbour walk');
  const names = await page.locator('[role="gridcell"] img').evaluateAll((imgs) => imgs.map((img) => img.alt).sort());
  assert.deepEqual(names, ['harbour_004.jpg', 'harbour_005.jpg']);

  await sidebarRow('All Media').click();
  await showsItems(TOTAL);
  await select(1);
  await page.getByRole('button', { name: 'Add to Album' }).click();
  await page.getByRole('menu').getByRole('menuitem', { name: 'Harbour walk' }).click();
  await rowCounts('Harbour walk', 3);
});
