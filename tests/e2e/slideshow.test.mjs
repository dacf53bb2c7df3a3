// Slideshows in a real browser, on two folders of pictures made here: a profile made in the
// slideshow settings over both folders chosen through the scripted folder picker, played, with
// the pictures changing on their own, Space pausing, the arrow keys stepping and Escape ending
// the show; then the saved profile played again.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { closeSession, makePictures, openSession } from './support.mjs';

const WAIT = { timeout: 30_000 };
// Where to keep screenshots of the dialog and the player, when asked for.
const shots = process.env.VELVIO_SCREENSHOTS;

let work;
let session;
let page;
let folders;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-slideshow-'));
  folders = [join(work, 'Harbour'), join(work, 'Meadow')];
  for (const folder of folders) mkdirSync(folder);
  makePictures(folders[0], 'harbour', 3, '640x480');
  makePictures(folders[1], 'meadow', 2, '640x480');
  const answers = join(work, 'dialog-answers.txt');
  writeFileSync(answers, `# the folder picker of the slideshow editor\n${JSON.stringify(folders)}\n`);
  session = await openSession(work, { VELVIO_DIALOG_ANSWERS: answers });
  page = session.page;
  await page.goto(session.bootstrap);
  await page.getByTestId('welcome').waitFor(WAIT);
});

after(() => closeSession(session, work));

const settings = () => page.getByRole('dialog', { name: 'Slideshow Settings' });
const player = () => page.getByTestId('slideshow');
const counter = () => page.getByTestId('slideshow-counter');

async function counterReads(text) {
  await page.waitForFunction(
    (text) => document.querySelector('[data-testid="slideshow-counter"]')?.textContent?.trim() === text,
    text,
    WAIT,
  );
}

/** Waits until the shown picture has loaded and returns its file name. */
async function shownPicture() {
  const img = player().locator('img.media');
  await page.waitForFunction(() => {
    const img = document.querySelector('[data-testid="slideshow"] img.media');
    return img instanceof HTMLImageElement && img.complete && img.naturalWidth > 0 && getComputedStyle(img).opacity === '1';
  }, undefined, WAIT);
  return img.getAttribute('alt');
}

test('a profile over two picked folders plays, pauses, steps and ends with Escape, and plays again', async () => {
  await page.getByRole('button', { name: 'Slideshow', exact: true }).click();
  await settings().getByText('No slideshows yet.').waitFor(WAIT);
  await settings().getByRole('button', { name: '+ New' }).click();
  await settings().getByPlaceholder('My Slideshow').fill('Coast and country');
  await settings().getByRole('tab', { name: 'Browse' }).click();
  await settings().getByRole('button', { name: '+ Add Folder' }).click();
  await settings().getByText('Selected (2):').waitFor(WAIT);
  await settings().getByRole('button', { name: '3s', exact: true }).click();
  await settings().getByLabel('Shuffle').uncheck();
  if (shots) await page.screenshot({ path: join(shots, 'slideshow-settings.png') });
  await settings().getByRole('button', { name: 'Save' }).click();
  await settings().getByText('2 folders').waitFor(WAIT);

  await settings().getByRole('button', { name: 'Play slideshow Coast and country' }).click();
  await player().waitFor(WAIT);
  assert.equal(await settings().count(), 0);
  await counterReads('1 / 5');
  assert.equal(await shownPicture(), 'harbour_001.jpg');
  if (shots) await page.screenshot({ path: join(shots, 'slideshow-player.png') });

  // The pictures change on their own, every 3 seconds.
  await counterReads('2 / 5');
  assert.equal(await shownPicture(), 'harbour_002.jpg');

  // Space pauses: the show stays where it is for longer than the interval.
  await page.keyboard.press('Space');
  await player().getByRole('button', { name: 'Play (Space)' }).waitFor(WAIT);
  const paused = (await counter().textContent()).trim();
  await page.waitForTimeout(4000);
  assert.equal((await counter().textContent()).trim(), paused);

  // The arrows step forward and back while paused.
  await page.keyboard.press('ArrowRight');
  await counterReads(`${Number(paused.split(' ')[0]) + 1} / 5`);
  await page.keyboard.press('ArrowRight');
  await counterReads(`${Number(paused.split(' ')[0]) + 2} / 5`);
  await page.keyboard.press('ArrowLeft');
  await counterReads(`${Number(paused.split(' ')[0]) + 1} / 5`);
  assert.match(await shownPicture(), /^(harbour|meadow)_00\d\.jpg$/);

  await page.keyboard.press('Escape');
  await player().waitFor({ state: 'detached', ...WAIT });

  // The saved profile is there the next time and plays again from its first picture.
  await page.getByRole('button', { name: 'Slideshow', exact: true }).click();
  await settings().getByRole('button', { name: 'Play slideshow Coast and country' }).click();
  await counterReads('1 / 5');
  assert.equal(await shownPicture(), 'harbour_001.jpg');
  await page.keyboard.press('Escape');
  await player().waitFor({ state: 'detached', ...WAIT });
});
