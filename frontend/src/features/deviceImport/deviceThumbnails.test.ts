// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import type { DeviceObject } from '../../lib/api';
import { loadThumbnails, THUMBNAIL_PAUSE_MS, type ThumbnailLoader } from './deviceThumbnails';

const item = (id: string, media_type = 'photo'): DeviceObject => ({
  id,
  name: id,
  object_type: 'file',
  media_type,
  size: 1,
  date_modified: null,
  parent_id: null,
});

// A loader that records the order of requests, pauses and progress, answering each request at once.
function recorder(opts: { known?: string[]; failing?: string[]; deselectAfter?: number } = {}) {
  const log: string[] = [];
  const loaded = new Map<string, string>();
  const failed: string[] = [];
  let inFlight = 0;
  let widest = 0;
  let asked = 0;
  const loader: ThumbnailLoader = {
    known: (id) => (opts.known ?? []).includes(id),
    fetch: async (id) => {
      asked++;
      inFlight++;
      widest = Math.max(widest, inFlight);
      log.push(`ask ${id}`);
      await Promise.resolve();
      inFlight--;
      if ((opts.failing ?? []).includes(id)) throw new Error('no thumbnail');
      return `data:image/jpeg;base64,${id}`;
    },
    loaded: (id, url) => loaded.set(id, url),
    failed: (id) => failed.push(id),
    progress: (done, total) => log.push(`${done}/${total}`),
    current: () => opts.deselectAfter === undefined || asked < opts.deselectAfter,
    pause: async (ms) => {
      log.push(`pause ${ms}`);
    },
  };
  return { loader, log, loaded, failed, widest: () => widest };
}

describe('iPhone thumbnails', () => {
  it('asks for the photos only, five at once, with a pause after each batch', async () => {
    const files = [...Array.from({ length: 7 }, (_, i) => item(`p${i}`)), item('v', 'video')];
    const r = recorder();
    await loadThumbnails(files, r.loader);
    const asks = r.log.filter((l) => l.startsWith('ask')).map((l) => l.slice(4));
    expect(asks).toEqual(['p0', 'p1', 'p2', 'p3', 'p4', 'p5', 'p6']);
    expect(r.widest()).toBe(5);
    // The whole first batch is asked before the pause, the second batch after it.
    const pauses = r.log.flatMap((l, i) => (l.startsWith('pause') ? [i] : []));
    expect(pauses).toHaveLength(2);
    expect(r.log.indexOf('ask p4')).toBeLessThan(pauses[0]);
    expect(r.log.indexOf('ask p5')).toBeGreaterThan(pauses[0]);
    expect(r.log[pauses[0]]).toBe(`pause ${THUMBNAIL_PAUSE_MS}`);
    expect(r.log.at(-2)).toBe('7/7');
    expect(r.loaded.get('p6')).toBe('data:image/jpeg;base64,p6');
  });

  it('keeps known and failed ids, and counts every photo as done', async () => {
    const files = ['a', 'b', 'c', 'd'].map((id) => item(id));
    const r = recorder({ known: ['b'], failing: ['c'] });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await loadThumbnails(files, r.loader);
    expect(logged).toHaveBeenCalledOnce();
    logged.mockRestore();
    expect(r.log.filter((l) => l.startsWith('ask'))).toEqual(['ask a', 'ask c', 'ask d']);
    expect([...r.loaded.keys()].sort()).toEqual(['a', 'd']);
    expect(r.failed).toEqual(['c']);
    expect(r.log.filter((l) => /^\d+\/\d+$/.test(l)).at(-1)).toBe('4/4');
  });

  it('stops asking once the device is no longer selected, still counting the rest', async () => {
    const files = Array.from({ length: 12 }, (_, i) => item(`p${i}`));
    const r = recorder({ deselectAfter: 5 });
    await loadThumbnails(files, r.loader);
    expect(r.log.filter((l) => l.startsWith('ask'))).toHaveLength(5);
    expect(r.log.filter((l) => /^\d+\/\d+$/.test(l)).at(-1)).toBe('12/12');
  });
});
