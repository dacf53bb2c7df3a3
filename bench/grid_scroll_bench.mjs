#!/usr/bin/env node
// The library grid under a large catalogue: fills a fresh catalogue with N items (default 100,000)
// straight through SQL, with one small thumbnail file hard-linked for every item, starts
// `velvio --headless`, opens it in headless Chromium and scrolls the grid from top to bottom a
// few viewports per frame. Reports the longest main-thread task while scrolling (from a Chrome
// trace), the number of tasks over 50 ms, and the time from reaching the bottom until the last row
// shows its items and its thumbnails.
//
//   node bench/grid_scroll_bench.mjs [--count N] [--step VIEWPORTS] [--width PX] [--height PX] [--keep]
//                                    [--trace FILE (the Chrome trace, for chrome://tracing)]
import { linkSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import {
  catalogueOf,
  chromium,
  chromiumArgs,
  makePictures,
  runSql,
  startVelvio,
  stopVelvio,
} from '../tests/e2e/support.mjs';

const { values: options } = parseArgs({
  options: {
    count: { type: 'string', default: '100000' },
    step: { type: 'string', default: '3' },
    width: { type: 'string', default: '1280' },
    height: { type: 'string', default: '800' },
    keep: { type: 'boolean', default: false },
    trace: { type: 'string' },
  },
});
const count = Number(options.count);
const step = Number(options.step);
const viewport = { width: Number(options.width), height: Number(options.height) };
const BUDGET_MS = 50;

const work = mkdtempSync(join(tmpdir(), 'velvio-grid-bench-'));
const photos = join(work, 'photos');
mkdirSync(photos);
const env = { VELVIO_LOG: 'warn' };

function log(text) {
  process.stderr.write(`${text}\n`);
}

async function fillCatalogue() {
  // A first start creates the catalogue with its schema.
  const { server } = await startVelvio(work, env);
  await stopVelvio(server);

  // Dates spread over about eight years, so the view has some hundred month groups.
  runSql(
    catalogueOf(work),
    `
    INSERT INTO sources (id, path, source_type) VALUES (1, '${photos.replace(/'/g, "''")}', 'local');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
    INSERT INTO media (id, source_id, file_path, file_name, file_size, media_type, date_taken, date_modified,
                       date_imported, thumbnail_generated, metadata_extracted)
    SELECT i, 1, '${photos.replace(/'/g, "''")}/IMG_' || i || '.jpg', 'IMG_' || i || '.jpg', 100000 + i,
           CASE WHEN i % 10 = 0 THEN 'video' ELSE 'photo' END,
           datetime('2016-01-01', '+' || (i * 2921 / ${count}) || ' days', '+' || (i % 86400) || ' seconds'),
           datetime('2016-01-01', '+' || (i * 2921 / ${count}) || ' days'),
           datetime('2024-01-01', '+' || (i % 86400) || ' seconds'),
           TRUE, TRUE
    FROM n;
    `,
  );

  // A few thumbnail files, linked under every item's name in the thumbnail cache (a file system
  // allows some ten thousand links to one file).
  const thumbnails = join(work, 'local', 'Velvio', 'thumbnails');
  mkdirSync(thumbnails, { recursive: true });
  const variants = 16;
  makePictures(work, 'thumb', variants, '300x225');
  const sources = Array.from({ length: variants }, (_, i) => join(work, `thumb_${String(i + 1).padStart(3, '0')}.jpg`));
  for (let id = 1; id <= count; id++) linkSync(sources[id % variants], join(thumbnails, `${id}.jpg`));
}

/** The longest task on the page's main thread in a Chrome trace, and how many exceeded the budget. */
function mainThreadTasks(trace) {
  const events = JSON.parse(trace).traceEvents ?? [];
  const mains = new Set(
    events
      .filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
      .map((e) => `${e.pid}:${e.tid}`),
  );
  const tasks = events.filter(
    (e) => e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask' && mains.has(`${e.pid}:${e.tid}`),
  );
  const durations = tasks.map((e) => (e.dur ?? 0) / 1000);
  // Thread time leaves out the time the thread waited for a processor on a busy machine.
  const cpu = tasks.map((e) => (e.tdur ?? e.dur ?? 0) / 1000);
  const max = (list) => list.reduce((a, b) => Math.max(a, b), 0);
  return {
    tasks: durations.length,
    longest: max(durations),
    longestCpu: max(cpu),
    overBudget: durations.filter((d) => d > BUDGET_MS).length,
    overBudgetCpu: cpu.filter((d) => d > BUDGET_MS).length,
  };
}

async function measure() {
  const { server, bootstrap } = await startVelvio(work, env);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
  try {
    const page = await browser.newPage({ viewport });
    await page.goto(bootstrap);
    await page.waitForFunction(() => document.querySelector('[role="gridcell"][data-thumb="ready"]'), null, {
      timeout: 120_000,
    });
    const header = (await page.getByTestId('view-count').textContent()).trim();

    // The task events alone keep the trace small; a saved trace gets the timeline's details too.
    const categories = options.trace ? ['toplevel', 'disabled-by-default-devtools.timeline', 'devtools.timeline'] : ['toplevel'];
    await browser.startTracing(page, { categories });
    const scroll = await page.evaluate(
      async ({ step, total }) => {
        const grid = document.querySelector('[role="grid"]');
        const longTasks = [];
        const observer = new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration)));
        observer.observe({ type: 'longtask' });
        // Long animation frames name the scripts that ran in them.
        let longestFrame = null;
        const frameObserver = new PerformanceObserver((list) => {
          for (const e of list.getEntries()) {
            if (longestFrame && longestFrame.duration >= e.duration) continue;
            longestFrame = {
              duration: e.duration,
              blocking: e.blockingDuration,
              scripts: e.scripts.map((x) => `${x.invoker} ${x.sourceFunctionName || '?'} ${Math.round(x.duration)} ms`),
            };
          }
        });
        if (PerformanceObserver.supportedEntryTypes.includes('long-animation-frame')) frameObserver.observe({ type: 'long-animation-frame' });
        const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
        const stride = grid.clientHeight * step;
        const frameTimes = [];
        const started = performance.now();
        let frames = 0;
        let previous = started;
        while (grid.scrollTop + grid.clientHeight < grid.scrollHeight - 1) {
          grid.scrollTop += stride;
          frames++;
          await frame();
          const now = performance.now();
          frameTimes.push(now - previous);
          previous = now;
        }
        const bottom = performance.now();
        const last = `[data-index="${total - 1}"]`;
        let items = null;
        let thumbnails = null;
        while (thumbnails === null && performance.now() - bottom < 60_000) {
          const cell = document.querySelector(last);
          if (items === null && cell?.dataset.loaded === 'true') items = performance.now() - bottom;
          if (cell?.dataset.thumb === 'ready') thumbnails = performance.now() - bottom;
          await frame();
        }
        observer.disconnect();
        frameObserver.disconnect();
        frameTimes.sort((a, b) => a - b);
        const quantile = (q) => frameTimes[Math.min(frameTimes.length - 1, Math.floor(q * frameTimes.length))] ?? 0;
        return {
          frames,
          frameP50: quantile(0.5),
          frameP95: quantile(0.95),
          scrollMs: bottom - started,
          lastRowItemsMs: items,
          lastRowThumbnailsMs: thumbnails,
          longTasks,
          longestFrame,
          scrollHeight: grid.scrollHeight,
        };
      },
      { step, total: count },
    );
    const raw = (await browser.stopTracing()).toString();
    if (options.trace) writeFileSync(options.trace, raw);
    const trace = mainThreadTasks(raw);
    return { header, scroll, trace };
  } finally {
    await browser.close();
    await stopVelvio(server);
  }
}

try {
  log(`grid_scroll_bench: filling a catalogue of ${count.toLocaleString('en')} items in ${work}`);
  const filled = performance.now();
  await fillCatalogue();
  log(`grid_scroll_bench: catalogue ready in ${((performance.now() - filled) / 1000).toFixed(1)} s`);
  const { header, scroll, trace } = await measure();
  const ms = (v) => (v === null ? 'not shown within 60 s' : `${v.toFixed(0)} ms`);
  console.log(`Grid scroll over ${count.toLocaleString('en')} items (${viewport.width}x${viewport.height}, header "${header}")`);
  console.log(`  content height                       ${scroll.scrollHeight.toLocaleString('en')} px`);
  console.log(`  top to bottom                        ${scroll.frames} frames of ${step} viewports, ${(scroll.scrollMs / 1000).toFixed(1)} s`);
  console.log(`  frame interval while scrolling       median ${scroll.frameP50.toFixed(1)} ms, 95th percentile ${scroll.frameP95.toFixed(1)} ms`);
  console.log(`  longest main-thread task             ${trace.longest.toFixed(1)} ms (target under ${BUDGET_MS} ms; ${trace.tasks} tasks traced)`);
  console.log(`  longest main-thread task, thread time ${trace.longestCpu.toFixed(1)} ms`);
  console.log(`  tasks over ${BUDGET_MS} ms                      ${trace.overBudget} wall time, ${trace.overBudgetCpu} thread time (long-task observer: ${scroll.longTasks.length})`);
  if (scroll.longestFrame) {
    const f = scroll.longestFrame;
    console.log(`  longest animation frame              ${f.duration.toFixed(0)} ms, blocking ${f.blocking.toFixed(0)} ms; scripts: ${f.scripts.join('; ') || 'none'}`);
  }
  console.log(`  load average at the end              ${loadavg().map((l) => l.toFixed(1)).join(' ')} on ${cpus().length} processors`);
  console.log(`  last row shows its items after       ${ms(scroll.lastRowItemsMs)}`);
  console.log(`  last row shows its thumbnails after  ${ms(scroll.lastRowThumbnailsMs)}`);
  process.exitCode = trace.longestCpu < BUDGET_MS && scroll.lastRowThumbnailsMs !== null ? 0 : 1;
} finally {
  if (options.keep) log(`grid_scroll_bench: kept ${work}`);
  else rmSync(work, { recursive: true, force: true });
}
