// The ffmpeg banner against the real commands: with no ffmpeg on the path and no download configured,
// the start-up check finds none, the download ends at once, and the banner says how to install it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { closeSession, openSession } from './support.mjs';

test('without ffmpeg the banner tells how to install it', async () => {
  const work = mkdtempSync(join(tmpdir(), 'velvio-e2e-ffmpeg-'));
  const emptyPath = join(work, 'no-programs');
  mkdirSync(emptyPath);
  let session;
  try {
    session = await openSession(work, { PATH: emptyPath });
    await session.page.goto(session.bootstrap);
    const banner = session.page.getByTestId('ffmpeg-banner');
    await banner.getByText('No ffmpeg download is configured', { exact: false }).waitFor({ timeout: 20000 });
    const text = await banner.innerText();
    assert.match(text, /^ffmpeg download failed: /);
    assert.match(text, /sudo apt install ffmpeg/);
  } finally {
    await closeSession(session, work);
  }
});
