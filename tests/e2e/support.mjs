// Shared by the browser tests and the browser benchmarks: `velvio --headless` with its own data
// folder, and headless Chromium (through playwright-core, never a downloaded browser).
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(root, 'frontend', 'package.json'));
export const { chromium } = require('playwright-core');
export const binary = process.env.VELVIO_BINARY ?? join(root, 'build', 'velvio');
/** The system's Python for the helpers: a version manager's shim ahead of it on PATH starts ten times slower. */
export const python3 = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/**
 * Starts `velvio --headless` (or `program`, a copy of it) with `LOCALAPPDATA` inside `work`; resolves with the process and the
 * bootstrap address it prints.
 */
export async function startVelvio(work, env = {}, program = binary) {
  const server = spawn(program, ['--headless'], {
    env: { ...process.env, LOCALAPPDATA: join(work, 'local'), DISPLAY: '', ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((_, reject) => server.once('exit', (code) => reject(new Error(`velvio exited: ${code}`))));
  const lines = createInterface({ input: server.stdout });
  const bootstrap = await Promise.race([new Promise((resolve) => lines.once('line', resolve)), exited]);
  return { server, bootstrap, origin: new URL(bootstrap).origin };
}

/**
 * A browser test's surroundings: `velvio --headless` on a data folder inside `work` and headless
 * Chromium with a 1280x800 page, not yet at the bootstrap address (the test may listen first).
 */
export async function openSession(work, env = {}, program = binary) {
  const { server, bootstrap } = await startVelvio(work, env, program);
  let browser;
  try {
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    reportPageTrouble(page);
    return { server, bootstrap, browser, page };
  } catch (e) {
    await browser?.close();
    await stopVelvio(server);
    throw e;
  }
}

/**
 * `openSession` whose native pickers answer `paths` in turn (the first picker the first path, ...),
 * through an answers file written in `work`.
 */
export async function openSessionAnswering(work, ...paths) {
  const answers = join(work, 'dialog-answers.txt');
  writeFileSync(answers, paths.map((path) => `${JSON.stringify(path)}\n`).join(''));
  return openSession(work, { VELVIO_DIALOG_ANSWERS: answers });
}

/** Waits until the library page's header reads "{count} items". */
export async function showsItems(page, count, wait = { timeout: 60_000 }) {
  await page.waitForFunction(
    (count) => document.querySelector('[data-testid="view-count"]')?.textContent?.trim() === `${count} items`,
    count,
    wait,
  );
}

/**
 * Copies the page's console errors and warnings and its uncaught errors to the test's output, so a
 * failure that the page only logged (a command that failed, a rejected promise) shows beside the
 * assertion that timed out waiting for it.
 */
export function reportPageTrouble(page) {
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') {
      process.stderr.write(`page ${message.type()}: ${message.text()}\n`);
    }
  });
  page.on('pageerror', (error) => process.stderr.write(`page error: ${error.stack ?? error.message}\n`));
}

/** Ends what `openSession` started and removes `work`. */
export async function closeSession(session, work) {
  await session?.browser?.close();
  await stopVelvio(session?.server);
  if (work) rmSync(work, { recursive: true, force: true });
}

/** The commands of `commands` that the back end behind `page` does not have (a test passes over them). */
export async function missingCommands(page, commands) {
  return new Set(
    await page.evaluate(async (commands) => {
      const missing = [];
      for (const command of commands) {
        const reply = await fetch(`/_velvio/invoke/${command}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }).then((r) => r.json());
        if (!reply.ok && reply.error === `Command ${command} not found`) missing.push(command);
      }
      return missing;
    }, [...new Set(commands)]),
  );
}

/** Ends a server started by `startVelvio` and waits until it is gone. */
export async function stopVelvio(server) {
  if (!server || server.exitCode !== null) return;
  const gone = new Promise((resolve) => server.once('exit', resolve));
  server.kill('SIGTERM');
  const stuck = setTimeout(() => server.kill('SIGKILL'), 10_000);
  await gone;
  clearTimeout(stuck);
}

/** The catalogue file of a data folder made by `startVelvio`. */
export const catalogueOf = (work) => join(work, 'local', 'Velvio', 'velvio.db');

/** Runs SQL statements on a catalogue (python3's sqlite3, as the tests have no SQLite for Node). */
export function runSql(database, script) {
  const program = 'import sqlite3, sys\nc = sqlite3.connect(sys.argv[1], timeout=30)\nc.executescript(sys.stdin.read())\nc.commit()\n';
  const result = spawnSync(python3, ['-c', program, database], { input: script, encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`SQL failed: ${result.stderr}`);
}

/** Writes `count` JPEG pictures named `{prefix}_001.jpg`... into `folder` with ffmpeg's test pattern. */
export function makePictures(folder, prefix, count, size = '320x240') {
  const result = spawnSync(
    'ffmpeg',
    ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=1`, '-frames:v', String(count), join(folder, `${prefix}_%03d.jpg`)],
    { encoding: 'utf8' },
  );
  if (result.status !== 0) throw new Error(`ffmpeg failed: ${result.stderr}`);
}

/** Writes one JPEG picture of an ffmpeg test source (`testsrc2`, `smptebars`, `mandelbrot`...) to `file`. */
export function makePicture(file, source, size = '320x240') {
  const result = spawnSync(
    'ffmpeg',
    ['-v', 'error', '-y', '-f', 'lavfi', '-i', `${source}=size=${size}`, '-frames:v', '1', file],
    { encoding: 'utf8' },
  );
  if (result.status !== 0) throw new Error(`ffmpeg failed: ${result.stderr}`);
}
