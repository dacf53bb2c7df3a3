// The sync settings dialog in a real browser against `velvio --headless` and the stand-in sync
// server: the shared folder that another PC registered is offered, refused while it is not on this
// PC and taken once it is; the counts follow the catalogue's sync pairs; sync is started from the
// dialog, which then shows "Connected and syncing" and the server's address; started again while the
// server does not answer, it waits for the server. On a PC without a server the dialog names the
// command line that sets sync up, offers no start, re-push or re-pull and does not show sync waiting
// for a server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binary, catalogueOf, closeSession, makePictures, openSession, root, runSql, python3 } from './support.mjs';

const WAIT = { timeout: 90_000 };
let work;
let session;
let page;
let standIn;
let serverUrl;

const shots = () => process.env.VELVIO_SCREENSHOTS ?? work;

/** Starts the stand-in sync server; resolves with its address once it listens. */
async function startStandIn() {
  const portFile = join(work, 'stand-in-port');
  standIn = spawn(python3, [join(root, 'tests', 'sync_server', 'stand_in.py'), '--port-file', portFile], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  for (let i = 0; i < 200 && !existsSync(portFile); i++) await new Promise((r) => setTimeout(r, 100));
  const port = readFileSync(portFile, 'utf8').trim();
  assert.match(port, /^\d+$/);
  return `http://127.0.0.1:${port}`;
}

/** Another PC of the library tells the server its shared root. */
async function otherPcRegistersRoot(path) {
  const reply = await fetch(`${serverUrl}/wp-json/velvio/v1/sync/device-roots`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Device-UUID': 'other-pc' },
    body: JSON.stringify({ roots: [{ root_type: 'shared', local_path: path }] }),
  });
  assert.equal(reply.status, 200);
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velvio-e2e-sync-settings-'));
  serverUrl = await startStandIn();
  const configured = spawnSync(binary, ['--configure-sync', serverUrl, '--device-name', 'Studio PC'], {
    env: { ...process.env, LOCALAPPDATA: join(work, 'local'), DISPLAY: '' },
    encoding: 'utf8',
  });
  assert.equal(configured.status, 0, configured.stderr);
  mkdirSync(join(work, 'Shared'));
  makePictures(join(work, 'Shared'), 'shared', 3);
  session = await openSession(work);
  page = session.page;
  await page.goto(session.bootstrap);
});

after(async () => {
  await closeSession(session);
  if (standIn && standIn.exitCode === null) {
    const gone = new Promise((resolve) => standIn.once('exit', resolve));
    standIn.kill('SIGTERM');
    await gone;
  }
  await closeSession(null, work);
});

/** One call of the stand-in's control API. */
async function control(name, body = {}) {
  const reply = await fetch(`${serverUrl}/control/${name}`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(reply.status, 200);
}

/** Whether this PC sent the server a sync cycle's request within `ms`. */
async function serverHeardFromThisPc(ms) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 500))) {
    const log = await fetch(`${serverUrl}/control/log`).then((r) => r.json());
    if (log.some((entry) => entry.uuid !== 'other-pc' && entry.route === '/sync/count')) return true;
  }
  return false;
}

const openDialog = async (on = page) => {
  await on.getByTestId('sync-status-row').getByRole('button', { name: 'Sync Settings' }).click();
  return on.getByRole('dialog', { name: 'Sync Settings' });
};

test('the dialog takes the shared folder another PC chose, shows the counts, starts sync and shows it connected', async () => {
  const missing = join(work, 'NotSyncedYet');
  await otherPcRegistersRoot(missing);
  let dialog = await openDialog();
  await dialog.getByText('Not syncing').waitFor(WAIT);
  assert.equal(await dialog.getByTestId('sync-server-url').innerText(), serverUrl);
  await dialog.getByTestId('remote-root-hint').getByText(missing).waitFor(WAIT);
  assert.equal(await dialog.getByTestId('shared-root').innerText(), 'Not set');

  // A folder that is not on this PC is refused, and it is not made.
  await dialog.getByRole('button', { name: 'Use this path' }).click();
  await dialog.getByTestId('sync-dialog-error').getByText(missing).waitFor(WAIT);
  assert.equal(existsSync(missing), false);
  assert.equal(await dialog.getByTestId('shared-root').innerText(), 'Not set');
  await page.screenshot({ path: join(shots(), 'sync-settings-missing-folder.png') });
  await dialog.getByRole('button', { name: 'Close' }).click();

  // Once the folder is on this PC, the offer is taken.
  const shared = join(work, 'Shared');
  await otherPcRegistersRoot(shared);
  dialog = await openDialog();
  await dialog.getByTestId('remote-root-hint').getByText(shared).waitFor(WAIT);
  await dialog.getByRole('button', { name: 'Use this path' }).click();
  await page.waitForFunction(
    (path) => document.querySelector('[data-testid="shared-root"]')?.textContent === path,
    shared,
    WAIT,
  );
  assert.equal(await dialog.getByTestId('remote-root-hint').count(), 0);

  // The counts are the catalogue's pairs of local and server ids; the 3-second refresh shows them.
  await page.waitForFunction(
    () => fetch('/_velvio/invoke/get_media_count', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
      .then((r) => r.json())
      .then((reply) => reply.value === 3),
    null,
    { ...WAIT, polling: 500 },
  );
  runSql(
    catalogueOf(work),
    `INSERT INTO tags (name, color) VALUES ('Beach', '#3b82f6');
     INSERT INTO sync_id_map (entity_type, local_id, remote_id) SELECT 'media', id, 9000 + id FROM media WHERE id <= 2;
     INSERT INTO sync_id_map (entity_type, local_id, remote_id) SELECT 'tag', id, 9000 + id FROM tags;`,
  );
  await dialog.getByTestId('sync-stats').getByText('2 / 3').waitFor(WAIT);
  assert.match(await dialog.getByTestId('sync-stats').innerText(), /Synced Photos\s+2 \/ 3\s+Synced Tags\s+1/);
  assert.doesNotMatch(await dialog.getByTestId('sync-stats').innerText(), /Synced Albums/);
  await page.screenshot({ path: join(shots(), 'sync-settings-counts.png') });
  runSql(catalogueOf(work), 'DELETE FROM sync_id_map;');

  await dialog.getByRole('button', { name: 'Start Sync' }).click();
  await dialog.getByRole('button', { name: 'Stop Sync' }).waitFor(WAIT);
  assert.ok(await serverHeardFromThisPc(20_000), 'the sync task reached the server');
  await dialog.getByText('Connected and syncing').waitFor(WAIT);
  assert.equal(await dialog.getByTestId('sync-server-url').innerText(), serverUrl);
  assert.match(await page.getByTestId('sync-status-row').innerText(), /Syncing/);
  // The initial push sends the shared folder's pictures; the counts follow.
  await dialog.getByTestId('sync-stats').getByText('3 / 3').waitFor(WAIT);
  await page.screenshot({ path: join(shots(), 'sync-settings-connected.png') });

  // Stopped, and started again while the server does not answer: the dialog and the sidebar wait
  // for the server instead of showing the connection from before the stop.
  await dialog.getByRole('button', { name: 'Stop Sync' }).click();
  await dialog.getByText('Not syncing').waitFor(WAIT);
  await control('faults', { route: '*', status: 503, body: 'down', delay: 10, count: 1000 });
  await dialog.getByRole('button', { name: 'Start Sync' }).click();
  await dialog.getByText('Waiting for the server...').waitFor(WAIT);
  assert.match(await page.getByTestId('sync-status-row').innerText(), /Waiting for the server/);
  await page.screenshot({ path: join(shots(), 'sync-settings-waiting.png') });
  await dialog.getByRole('button', { name: 'Stop Sync' }).click();
  await dialog.getByText('Not syncing').waitFor(WAIT);
  await control('clear_faults');

  await dialog.getByRole('button', { name: 'Close' }).click();
  await page.getByRole('dialog').waitFor({ state: 'detached', ...WAIT });
});

test('without a configured server the dialog says what to run, and not that it waits for a server', async () => {
  const bare = mkdtempSync(join(tmpdir(), 'velvio-e2e-sync-unconfigured-'));
  const own = await openSession(bare);
  try {
    await own.page.goto(own.bootstrap);
    const dialog = await openDialog(own.page);
    await dialog.getByTestId('sync-not-configured').waitFor(WAIT);
    // Sync cannot start without a server: it is not offered, and the control says what to run.
    assert.equal(await dialog.getByRole('button', { name: /Start Sync|Stop Sync/ }).count(), 0);
    assert.match(await dialog.getByTestId('sync-control').innerText(), /Sync can start once this PC has a sync server\. Close Velvio and run velvio --configure-sync URL/);
    // Nor is a re-push or a re-pull: there is no server to send the library to or to pull it from.
    assert.equal(await dialog.getByRole('button', { name: /Force Re-sync|Force Re-pull/ }).count(), 0);
    const text = await dialog.innerText();
    assert.match(text, /Sync is not configured\. To join this PC to a sync server, close Velvio and run:/);
    assert.match(text, /velvio --configure-sync URL \[--device-name NAME\] \[--device-id N\]/);
    assert.doesNotMatch(text, /Waiting for the server/);
    assert.doesNotMatch(text, /Last Error/);
    await own.page.screenshot({ path: join(shots(), 'sync-settings-not-configured.png') });
  } finally {
    await closeSession(own, bare);
  }
});
