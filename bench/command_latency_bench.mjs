#!/usr/bin/env node
// The round trip of a command that does almost nothing, from the page: starts `velvio --headless`
// on a fresh data folder, opens it in headless Chromium and times N calls of `get_media_count`
// (default 500, one after another, as the views make them) with the page's fetch. Reports the
// median, p90 and p99; exits non-zero when the median is 5 ms or more.
//
//   node bench/command_latency_bench.mjs [--calls N]
import { mkdtempSync, rmSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { openSession, closeSession } from '../tests/e2e/support.mjs';

const { values: options } = parseArgs({ options: { calls: { type: 'string', default: '500' } } });
const calls = Number(options.calls);
const work = mkdtempSync(join(tmpdir(), 'velvio-latency-bench-'));
let session;
try {
  session = await openSession(work, { VELVIO_LOG: 'warn' });
  await session.page.goto(session.bootstrap);
  const times = await session.page.evaluate(async (calls) => {
    const call = () =>
      fetch('/_velvio/invoke/get_media_count', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
        .then((r) => r.json());
    for (let i = 0; i < 20; i++) await call();  // warm the connection
    const out = [];
    for (let i = 0; i < calls; i++) {
      const start = performance.now();
      const reply = await call();
      out.push(performance.now() - start);
      if (!reply.ok) throw new Error(reply.error);
    }
    return out.sort((a, b) => a - b);
  }, calls);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  console.log(`get_media_count from the page, ${calls} calls (${cpus().length} cores, load ${loadavg()[0].toFixed(1)})`);
  console.log(`  median ${at(0.5).toFixed(2)} ms   p90 ${at(0.9).toFixed(2)} ms   p99 ${at(0.99).toFixed(2)} ms   [target: median < 5 ms]`);
  process.exitCode = at(0.5) < 5 ? 0 : 2;
} finally {
  await closeSession(session, work);
  rmSync(work, { recursive: true, force: true });
}
