// The update dialog against a loopback HTTPS update server with a certificate and a signing key
// made for this run. A copy of the program runs from an application folder of its own; the
// server offers 0.2.0, whose archive holds a stand-in program that records its start. A badly
// signed archive is refused with the folder untouched; the rightly signed one is installed, the
// previous version is kept beside it, and the restart starts the new program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { binary, catalogueOf, closeSession, openSession, root, runSql, python3 } from './support.mjs';

const b64 = (bytes) => Buffer.from(bytes).toString('base64');

// A minisign key pair: the public-key file (base64, the configuration's form) and a signer of
// pre-hashed signature files (base64, the release record's form).
function minisignKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const id = randomBytes(8);
  const pubkey = b64(`untrusted comment: minisign public key\n${b64(Buffer.concat([Buffer.from('Ed'), id, raw]))}\n`);
  const signFile = (data) => {
    const signature = sign(null, createHash('blake2b512').update(data).digest(), privateKey);
    const comment = 'timestamp:1700000000\tfile:velvio.tar.gz\tversion:0.2.0';
    const global = sign(null, Buffer.concat([signature, Buffer.from(comment)]), privateKey);
    return b64(
      `untrusted comment: signature from minisign secret key\n${b64(Buffer.concat([Buffer.from('ED'), id, signature]))}\n` +
        `trusted comment: ${comment}\n${b64(global)}\n`,
    );
  };
  return { pubkey, signFile };
}

// Pictures of the dialog's states for a person to look at, when VELVIO_SCREENSHOTS names a folder.
async function screenshot(page, name) {
  const folder = process.env.VELVIO_SCREENSHOTS;
  if (folder) await page.screenshot({ path: join(folder, `${name}.png`) });
}

function run(program, args) {
  const result = spawnSync(program, args, { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`${program} failed: ${result.stderr}`);
}

// The loopback HTTPS server of tests/tools with a certificate made here; resolves with its port.
async function startUpdateServer(work, files) {
  run('/usr/bin/openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', join(work, 'key.pem'), '-out', join(work, 'cert.pem'), '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1']);
  const server = spawn(python3, [join(root, 'tests', 'tools', 'https_test_server.py'), join(work, 'cert.pem'), join(work, 'key.pem'), files], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve) => createInterface({ input: server.stdout }).once('line', resolve));
  return { server, port: Number(port), cert: join(work, 'cert.pem') };
}

test('the update dialog refuses a bad signature, then installs the update and restarts into it', async () => {
  const work = mkdtempSync(join(tmpdir(), 'velvio-e2e-update-'));
  const files = join(work, 'files');
  const app = join(work, 'apps', 'Velvio');
  const marker = join(work, 'started.txt');
  mkdirSync(files);
  mkdirSync(app, { recursive: true });
  copyFileSync(binary, join(app, 'velvio'));
  chmodSync(join(app, 'velvio'), 0o755);

  // The new version: a stand-in program that records its start (whole, by a rename, as the test may
  // look at any moment), and a file of its own.
  const release = join(work, 'release');
  mkdirSync(release);
  writeFileSync(join(release, 'velvio'), '#!/bin/sh\necho "0.2.0 $*" > "$VELVIO_TEST_MARKER.part" && mv "$VELVIO_TEST_MARKER.part" "$VELVIO_TEST_MARKER"\n', { mode: 0o755 });
  writeFileSync(join(release, 'NEWS'), 'Version 0.2.0\n');
  run('tar', ['-czf', join(files, 'velvio.tar.gz'), '-C', release, 'velvio', 'NEWS']);
  const archive = readFileSync(join(files, 'velvio.tar.gz'));

  const key = minisignKey();
  const update = await startUpdateServer(work, files);
  const publish = (signature) =>
    writeFileSync(join(files, 'update-check.json'), JSON.stringify({
      version: '0.2.0',
      notes: 'Faster grid scrolling and a signed updater.',
      pub_date: '2026-12-01T00:00:00Z',
      platforms: { 'linux-x86_64': { url: `https://127.0.0.1:${update.port}/files/velvio.tar.gz`, signature } },
    }));
  publish(key.signFile(Buffer.concat([archive, Buffer.from('tampered')])));

  let session;
  try {
    session = await openSession(
      work,
      { VELVIO_TEST_COMMANDS: '1', VELVIO_TEST_CA_FILE: update.cert, VELVIO_TEST_MARKER: marker },
      join(app, 'velvio'),
    );
    runSql(catalogueOf(work), `INSERT OR REPLACE INTO settings (key, value) VALUES
      ('sync_server_url', 'https://127.0.0.1:${update.port}/'), ('updater_pubkey', '${key.pubkey}');`);
    const { page } = session;
    await page.goto(session.bootstrap);

    // The quiet check 3 seconds after start raises the banner.
    const banner = page.getByTestId('update-banner');
    await banner.getByText('Update available: v0.2.0').waitFor({ timeout: 20000 });
    assert.match(await banner.innerText(), /Faster grid scrolling and a signed updater\./);
    await screenshot(page, 'update-banner');

    // The menu opens the dialog, which checks again; the banner gives way to it.
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('menuitem', { name: 'Check for Updates...' }).click();
    const dialog = page.getByRole('dialog', { name: 'Check for Updates' });
    await dialog.getByText('Update Available!').waitFor();
    assert.equal(await banner.count(), 0);
    assert.match(await dialog.innerText(), /Current version: v0\.1\.141/);
    assert.match(await dialog.innerText(), /New version: v0\.2\.0/);
    await screenshot(page, 'update-dialog');

    // A signature that does not match: refused, the folder untouched.
    await dialog.getByRole('button', { name: 'Download & Install' }).click();
    await dialog.getByText('signature does not match', { exact: false }).waitFor({ timeout: 20000 });
    assert.ok(await dialog.getByRole('button', { name: 'Download Manually' }).isVisible());
    await screenshot(page, 'update-refused');
    assert.ok(readFileSync(join(app, 'velvio')).equals(readFileSync(binary)));
    assert.equal(existsSync(`${app}.previous`), false);
    assert.equal(existsSync(marker), false);

    // The rightly signed archive: installed, the previous version kept, the new program started.
    publish(key.signFile(archive));
    await dialog.getByRole('button', { name: 'Retry' }).click();
    for (let i = 0; i < 200 && !existsSync(marker); i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(readFileSync(marker, 'utf8'), '0.2.0 --headless\n');
    assert.equal(readFileSync(join(app, 'NEWS'), 'utf8'), 'Version 0.2.0\n');
    assert.ok(readFileSync(join(`${app}.previous`, 'velvio')).equals(readFileSync(binary)));
  } finally {
    update.server.kill('SIGTERM');
    await closeSession(session, work);
  }
});

test('with a plain-http sync server the update dialog says that updates need an https server', async () => {
  const work = mkdtempSync(join(tmpdir(), 'velvio-e2e-update-http-'));
  let session;
  try {
    session = await openSession(work);
    // Nothing listens there: the check refuses the address before any request.
    runSql(catalogueOf(work), "INSERT OR REPLACE INTO settings (key, value) VALUES ('sync_server_url', 'http://127.0.0.1:9/');");
    const { page } = session;
    await page.goto(session.bootstrap);
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('menuitem', { name: 'Check for Updates...' }).click();
    const dialog = page.getByRole('dialog', { name: 'Check for Updates' });
    await dialog.getByText('Updates need an https server', { exact: false }).waitFor({ timeout: 20000 });
    const text = await dialog.innerText();
    assert.match(text, /Updates need an https server\. The sync server of this PC, http:\/\/127\.0\.0\.1:9\/, is plain http, so no update is looked for\./);
    assert.doesNotMatch(text, /must start with/);
    await screenshot(page, 'update-plain-http');
  } finally {
    await closeSession(session, work);
  }
});
