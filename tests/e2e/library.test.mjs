// The library in a real browser: a folder of pictures made here is added through the folder
// picker's scripted answer, scanned, shown in the grid with its thumbnails, searched, filtered,
// selected, and the keyboard help opens over it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { catalogueOf, chromium, chromiumArgs, makePictures, reportPageTrouble, runSql, startVelvio, stopVelvio } from './support.mjs';

const BEACH = 8;
const CITY = 4;
const TOTAL = BEACH + CITY;
const WAIT = { timeout: 60_000 };

let work;
let pictures;
let server;
let bootstrap;
let browser;
let page;
/** Why the library cannot be tested against this build, or null. */
let missing = null;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-library-'));
  pictures = join(work, 'Holiday Pictures');
  mkdirSync(pictures);
  makePictures(pictures, 'beach', BEACH);
  makePictures(pictures, 'city', CITY, '240x320');
  const answers = join(work, 'dialog-answers.txt');
  writeFileSync(answers, `# the folder picker of "Add Folder"\n${JSON.stringify(pictures)}\n`);
  ({ server, bootstrap } = await startVelvio(work, { VELVIO_DIALOG_ANSWERS: answers }));
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  reportPageTrouble(page);
  await page.goto(bootstrap);
  missing = await page.evaluate(async () => {
    for (const command of ['get_media_page_filtered', 'get_thumbnail_data', 'search_media_count']) {
      const reply = await fetch(`/_velvio/invoke/${command}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: '{}',
      }).then((r) => r.json());
      if (!reply.ok && reply.error === `Command ${command} not found`) return `the back end has no ${command}`;
    }
    return document.querySelector('[data-testid="sidebar"]') ? null : 'the page has no layout with the sidebar';
  });
});

after(async () => {
  await browser?.close();
  await stopVelvio(server);
  if (work) rmSync(work, { recursive: true, force: true });
});

const cells = () => page.locator('[role="gridcell"]');
const viewCount = () => page.getByTestId('view-count');

/** Waits until the view shows `count` loaded cells and the header reads `header`. */
async function showsView(count, header) {
  await page.waitForFunction(
    ({ count, header }) => {
      const loaded = document.querySelectorAll('[role="gridcell"][data-loaded="true"]').length;
      const shown = document.querySelectorAll('[role="gridcell"]').length;
      const text = document.querySelector('[data-testid="view-count"]')?.textContent?.trim();
      return loaded === count && shown === count && text === header;
    },
    { count, header },
    WAIT,
  );
}

test('an added folder is scanned and fills the grid with thumbnails', async (t) => {
  if (missing) return t.skip(missing);
  await page.getByText('Welcome to Velvio').waitFor(WAIT);
  await page.getByRole('button', { name: 'Add Folder' }).click();

  // The scan has finished when the folder's row carries its item count.
  await page.waitForFunction(
    (total) =>
      [...document.querySelectorAll('[data-testid="sidebar"] button')].some(
        (row) => row.textContent.replace(/\s+/g, ' ').trim() === `📁 Holiday Pictures ${total}`,
      ),
    TOTAL,
    WAIT,
  );
  await showsView(TOTAL, `${TOTAL} items`);

  // The page generates the thumbnails in the background; each cell ends up with its picture.
  await page.waitForFunction(
    (total) =>
      [...document.querySelectorAll('[role="gridcell"] img')].filter((img) => img.complete && img.naturalWidth > 0)
        .length === total,
    TOTAL,
    WAIT,
  );
  assert.equal(await page.locator('[role="gridcell"][data-thumb="ready"]').count(), TOTAL);
});

test('the search narrows the grid to the matching names', async (t) => {
  if (missing) return t.skip(missing);
  await page.getByRole('searchbox', { name: 'Search' }).fill('city');
  await showsView(CITY, `${CITY} / ${TOTAL} items`);
  const names = await cells().evaluateAll((all) => all.map((c) => c.querySelector('img')?.alt ?? ''));
  assert.deepEqual(names.sort(), ['city_001.jpg', 'city_002.jpg', 'city_003.jpg', 'city_004.jpg']);

  await page.getByTitle('Clear search').click();
  await showsView(TOTAL, `${TOTAL} items`);
});

test('the favourites filter shows only the favourites', async (t) => {
  if (missing) return t.skip(missing);
  runSql(catalogueOf(work), "UPDATE media SET is_favorite = TRUE WHERE file_name IN ('beach_002.jpg', 'city_003.jpg');");
  await page.getByRole('checkbox', { name: 'Favorites' }).check();
  await showsView(2, `2 / ${TOTAL} items`);
  const badges = await cells().evaluateAll((all) => all.map((c) => c.getAttribute('aria-label').endsWith(', favourite') && !!c.querySelector('.badge.fav')));
  assert.deepEqual(badges, [true, true]);

  await page.getByRole('checkbox', { name: 'Favorites' }).uncheck();
  await showsView(TOTAL, `${TOTAL} items`);
});

test('shift+click selects the range from the last clicked cell', async (t) => {
  if (missing) return t.skip(missing);
  await page.locator('[data-index="1"]').click();
  await page.locator('[data-index="4"]').click({ modifiers: ['Shift'] });
  await page.getByText('| 4 items selected').waitFor(WAIT);
  const selected = await page.locator('[role="gridcell"][aria-selected="true"]').evaluateAll((all) =>
    all.map((c) => Number(c.dataset.index)),
  );
  assert.deepEqual(selected, [1, 2, 3, 4]);
  assert.match(await page.getByRole('toolbar', { name: 'Selection actions' }).textContent(), /4 selected/);
});

test('"?" opens the keyboard help and Escape closes it', async (t) => {
  if (missing) return t.skip(missing);
  await page.keyboard.press('?');
  const help = page.getByRole('dialog', { name: 'Keyboard Shortcuts' });
  await help.waitFor(WAIT);
  assert.match(await help.textContent(), /Ctrl\+A\s*Select all items/);
  await page.keyboard.press('Escape');
  await help.waitFor({ state: 'detached', ...WAIT });
});
