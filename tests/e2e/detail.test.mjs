// The detail view in a real browser, on pictures and a video made here: an item opened from the
// grid, the next one and back with the arrow keys, favourited, tagged, turned a quarter right and
// cropped on the turned picture, saved and exported; the exported file's pixels are checked to
// be the region drawn. A video in a codec the page cannot play is converted and plays.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { closeSession, makePictures, openSessionAnswering } from './support.mjs';

const WAIT = { timeout: 60_000 };
const shots = () => process.env.VELVIO_SCREENSHOTS ?? work;
let work;
let session;
let page;

// A 400 x 200 picture of eight 100 px blocks, each of its own colour.
const W = 400;
const H = 200;
const COLOURS = [
  [230, 30, 30], [30, 200, 30], [30, 60, 230], [240, 220, 20],
  [20, 220, 220], [220, 30, 220], [250, 250, 250], [120, 60, 10],
];
const blocks = Buffer.alloc(W * H * 3);
for (let y = 0; y < H; y++) {
  for (let x = 0; x < W; x++) blocks.set(COLOURS[Math.floor(y / 100) * 4 + Math.floor(x / 100)], (y * W + x) * 3);
}

function ffmpeg(args, input) {
  const result = spawnSync('ffmpeg', ['-v', 'error', '-y', ...args], { input, maxBuffer: 64 << 20 });
  if (result.status !== 0) throw new Error(`ffmpeg failed: ${result.stderr}`);
  return result.stdout;
}

/** The RGB samples and size of a picture file. */
function pixels(file) {
  const probe = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  const [width, height] = probe.stdout.trim().split(',').map(Number);
  return { width, height, data: ffmpeg(['-i', file, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-']) };
}

/** What the renderer makes of the block picture: a quarter turn clockwise, then the crop with its rounding. */
function expectedCopy(crop) {
  const rw = H;
  const rh = W;
  const turned = (x, y) => [y, H - 1 - x]; // the upright pixel that lands on rendered (x, y)
  const left = Math.round(crop.x * rw);
  const top = Math.round(crop.y * rh);
  const width = Math.min(Math.max(Math.round(rw * crop.width), 1), rw - left);
  const height = Math.min(Math.max(Math.round(rh * crop.height), 1), rh - top);
  const data = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const [sx, sy] = turned(left + x, top + y);
      blocks.copy(data, (y * width + x) * 3, (sy * W + sx) * 3, (sy * W + sx) * 3 + 3);
    }
  }
  return { width, height, data };
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-detail-'));
  const folder = join(work, 'Trip');
  mkdirSync(folder);
  makePictures(folder, 'trip', 2);
  ffmpeg(['-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', `${W}x${H}`, '-i', '-', '-frames:v', '1', join(folder, 'blocks.png')], blocks);
  // MPEG-4 Part 2 in AVI: a codec the page does not play, so the viewer converts it.
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10', '-t', '2', '-c:v', 'mpeg4', join(folder, 'clip.avi')]);
  session = await openSessionAnswering(work, folder);
  page = session.page;
  await page.goto(session.bootstrap);
  await page.getByRole('button', { name: 'Add Folder' }).click();
  await page.waitForFunction(() => document.querySelectorAll('[role="gridcell"][data-loaded="true"]').length === 4, null, WAIT);
});

after(() => closeSession(session, work));

/** The colour on screen at the middle of a box. */
async function centreColour(box) {
  const shot = await page.screenshot({ clip: { x: box.x + box.width / 2 - 2, y: box.y + box.height / 2 - 2, width: 4, height: 4 } });
  return [...ffmpeg(['-i', '-', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], shot).subarray(0, 3)];
}

const cell = (name) => page.locator('[role="gridcell"]', { has: page.locator(`img[alt="${name}"]`) });
const viewer = (name) => page.getByRole('dialog', { name });

test('a picture is opened, stepped away from and back, favourited, tagged, turned, cropped, saved and exported', async () => {
  await cell('blocks.png').dblclick();
  const dialog = viewer('blocks.png');
  await dialog.getByText('File Info').waitFor(WAIT);
  await page.screenshot({ path: join(shots(), 'detail-open.png') });

  // The next item with one arrow and back with the other (the picture may stand last in the grid).
  const hasNext = await dialog.getByRole('button', { name: 'Next image' }).isVisible();
  await page.keyboard.press(hasNext ? 'ArrowRight' : 'ArrowLeft');
  await page.getByRole('dialog', { name: /^trip_00\d\.jpg$|^clip\.avi$/ }).waitFor(WAIT);
  await page.keyboard.press(hasNext ? 'ArrowLeft' : 'ArrowRight');
  await dialog.getByText('File Info').waitFor(WAIT);

  await dialog.getByRole('button', { name: /Add to Favorites/ }).click();
  await dialog.getByRole('button', { name: /Favorited/ }).waitFor(WAIT);

  const tagField = dialog.getByRole('combobox', { name: 'Search or create tag' });
  await tagField.fill('Harbour');
  await dialog.getByRole('option', { name: 'Create "Harbour"' }).click();
  await dialog.getByRole('button', { name: 'Remove tag Harbour' }).waitFor(WAIT);

  // Wait for the preview, then turn right and crop the turned picture's top-left block.
  await page.waitForFunction(() => document.querySelector('img.picture')?.getAttribute('src')?.startsWith('/_velvio/asset'), null, WAIT);
  await dialog.getByTitle('Rotate right 90').click();
  await dialog.getByTitle('Toggle crop').click();
  const overlay = dialog.getByTestId('crop-overlay');
  await overlay.waitFor(WAIT);
  const box = await overlay.boundingBox();
  const picture = await page.locator('img.picture').boundingBox();
  // The rectangle covers the picture as turned: twice as tall as wide.
  assert.ok(Math.abs(picture.width - box.width) < 1 && Math.abs(picture.height - box.height) < 1, JSON.stringify({ picture, box }));
  assert.ok(Math.abs(box.height - 2 * box.width) < 2);

  const drag = async (handle, x, y) => {
    const h = await dialog.locator(`[data-handle="${handle}"]`).boundingBox();
    await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
    await page.mouse.down();
    await page.mouse.move(x, y, { steps: 5 });
    await page.mouse.up();
  };
  await drag('nw', box.x - 50, box.y - 50);
  await drag('se', box.x + box.width / 2, box.y + box.height / 4);
  const drawn = await dialog.getByTestId('crop-rect').boundingBox();
  await page.screenshot({ path: join(shots(), 'detail-crop.png') });

  // What is shown at the middle of the drawn rectangle is the block that the export must hold.
  const sample = await page.screenshot({ clip: { x: drawn.x + drawn.width / 2 - 2, y: drawn.y + drawn.height / 2 - 2, width: 4, height: 4 } });
  const shown = ffmpeg(['-i', '-', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], sample).subarray(0, 3);

  // Out of crop mode the viewer shows what the copy will hold: the kept block alone, fitted to the area.
  await dialog.getByTitle('Toggle crop').click();
  await overlay.waitFor({ state: 'detached', ...WAIT });
  const kept = await dialog.getByTestId('crop-window').boundingBox();
  assert.ok(Math.abs(kept.width / kept.height - drawn.width / drawn.height) < 0.05, JSON.stringify({ kept, drawn }));
  assert.ok(kept.width > drawn.width * 1.5, 'the kept part is enlarged to the area');
  const keptSample = await centreColour(kept);
  for (let k = 0; k < 3; k++) assert.ok(Math.abs(keptSample[k] - COLOURS[4][k]) < 40, `kept ${keptSample} vs ${COLOURS[4]}`);
  await page.screenshot({ path: join(shots(), 'detail-cropped.png') });

  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.getByRole('button', { name: 'Save' }).waitFor(WAIT);
  // The result shows in the window's own notice area, not in a box of the browser's.
  const boxes = [];
  page.on('dialog', (d) => {
    boxes.push(d.message());
    void d.dismiss();
  });
  await page.getByTestId('notices').getByText('Edits saved.').waitFor(WAIT);
  await dialog.getByRole('button', { name: 'Export Copy' }).click();
  const notice = page.getByTestId('notices').getByText(/^Edited copy saved to:/);
  await notice.waitFor(WAIT);
  const text = await notice.textContent();
  assert.deepEqual(boxes, []);
  const exported = text.split('\n')[1];
  assert.match(text, /^Edited copy saved to:\n.*blocks_edited\.png$/);
  assert.ok(existsSync(exported));

  const stored = await page.evaluate(async () => {
    const reply = await fetch('/_velvio/invoke/get_edits', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ mediaId: Number(document.querySelector('[data-detail-id]')?.getAttribute('data-detail-id')) }) });
    return (await reply.json()).value;
  });
  const edits = JSON.parse(stored);
  assert.equal(edits.rotate, 90);
  // The fractions are those of the rectangle as drawn over the turned picture.
  const fractions = { x: (drawn.x - box.x) / box.width, y: (drawn.y - box.y) / box.height, width: drawn.width / box.width, height: drawn.height / box.height };
  for (const key of ['x', 'y', 'width', 'height']) assert.ok(Math.abs(edits.crop[key] - fractions[key]) < 0.01, `${key}: ${edits.crop[key]} vs ${fractions[key]}`);
  assert.ok(Math.abs(edits.crop.width - 0.5) < 0.02 && Math.abs(edits.crop.height - 0.25) < 0.02, JSON.stringify(edits.crop));

  const copy = pixels(exported);
  const expected = expectedCopy(edits.crop);
  assert.deepEqual([copy.width, copy.height], [expected.width, expected.height]);
  assert.ok(copy.data.equals(expected.data), 'the exported pixels are the drawn region of the turned picture');
  // The turned picture's top-left block is the upright picture's bottom-left one, and it is what was shown there.
  const centre = ((expected.height >> 1) * expected.width + (expected.width >> 1)) * 3;
  assert.deepEqual([...copy.data.subarray(centre, centre + 3)], COLOURS[4]);
  for (let k = 0; k < 3; k++) assert.ok(Math.abs(shown[k] - COLOURS[4][k]) < 40, `shown ${[...shown]} vs ${COLOURS[4]}`);

  // The colour sliders' preview is what the renderer writes: darker and greyer, sampled on screen
  // and in a new edited copy.
  await dialog.getByRole('slider', { name: 'Bright' }).fill('-30');
  await dialog.getByRole('slider', { name: 'Saturate' }).fill('-60');
  await page.waitForFunction(() => document.querySelector('img.picture')?.style.filter.startsWith('url('), null, WAIT);
  const previewed = await centreColour(await dialog.getByTestId('crop-window').boundingBox());
  await dialog.getByRole('button', { name: 'Export Copy' }).click();
  // Found by its own file name: on a slow machine the first copy's notice may have gone by then.
  const secondNotice = page.getByTestId('notices').getByText(/^Edited copy saved to:/).filter({ hasText: 'blocks_edited_1.png' });
  await secondNotice.waitFor(WAIT);
  const second = (await secondNotice.textContent()).split('\n')[1];
  const graded = pixels(second);
  const middle = ((graded.height >> 1) * graded.width + (graded.width >> 1)) * 3;
  const written = [...graded.data.subarray(middle, middle + 3)];
  for (let k = 0; k < 3; k++) assert.ok(Math.abs(previewed[k] - written[k]) <= 8, `previewed ${previewed} vs written ${written}`);
  await page.screenshot({ path: join(shots(), 'detail-graded.png') });

  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached', ...WAIT });

  // The grid's tile shows the saved edits: turned, cut to the block and in the copy's colours.
  const tile = cell('blocks.png').getByTestId('edited-thumb');
  await tile.waitFor(WAIT);
  await page.waitForFunction(() => document.querySelector('[data-testid="edited-thumb"] img')?.style.width !== '', null, WAIT);
  const tileColour = await centreColour(await tile.boundingBox());
  for (let k = 0; k < 3; k++) assert.ok(Math.abs(tileColour[k] - written[k]) <= 12, `tile ${tileColour} vs written ${written}`);
  await page.screenshot({ path: join(shots(), 'detail-edited-tile.png') });
});

test('a video in a codec the page cannot play is converted and plays', async () => {
  await cell('clip.avi').dblclick();
  const dialog = viewer('clip.avi');
  const player = dialog.getByTestId('video-player');
  await player.waitFor({ timeout: 120_000 });
  await page.waitForFunction(() => {
    const video = document.querySelector('[data-testid="video-player"]');
    return video && Number.isFinite(video.duration) && video.duration > 0;
  }, null, { timeout: 120_000 });
  const state = await player.evaluate((v) => ({ duration: v.duration, src: v.getAttribute('src') }));
  assert.ok(Math.abs(state.duration - 2) < 0.5, JSON.stringify(state));
  assert.match(state.src, /transcoded/);
  await page.screenshot({ path: join(shots(), 'detail-video.png') });
});
