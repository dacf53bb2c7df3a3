// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { ThumbnailLoader } from './thumbnails';

/** A back end whose answers the test releases by hand. */
function manualBackend() {
  const waiting = new Map<number, { resolve: (v: string) => void; reject: (e: string) => void }[]>();
  const fetch = vi.fn(
    (id: number) =>
      new Promise<string>((resolve, reject) => {
        waiting.set(id, [...(waiting.get(id) ?? []), { resolve, reject }]);
      }),
  );
  return {
    fetch,
    async answer(id: number, ok = true) {
      const next = waiting.get(id)?.shift();
      if (!next) throw new Error(`no request for ${id}`);
      if (ok) next.resolve(`data:image/jpeg;base64,${id}`);
      else next.reject('Thumbnail not found');
      await Promise.resolve();
      await Promise.resolve();
    },
  };
}

/** A back end that answers at once. */
const instant = () => vi.fn((id: number) => Promise.resolve(`data:image/jpeg;base64,${id}`));
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('thumbnail requests', () => {
  it('runs at most 20 at once and starts one queued request per finished one, oldest first', async () => {
    const backend = manualBackend();
    const loader = new ThumbnailLoader(backend.fetch);
    for (let id = 1; id <= 25; id++) loader.request(id);
    expect(backend.fetch).toHaveBeenCalledTimes(20);
    expect(loader.activeRequests).toBe(20);
    expect(loader.queueLength).toBe(5);
    expect(loader.state(25)).toBe('pending');

    await backend.answer(3);
    expect(loader.state(3)).toBe('ready');
    expect(loader.get(3)).toBe('data:image/jpeg;base64,3');
    expect(backend.fetch).toHaveBeenCalledTimes(21);
    expect(backend.fetch).toHaveBeenLastCalledWith(21);

    await backend.answer(4, false);
    expect(loader.state(4)).toBe('failed');
    expect(backend.fetch).toHaveBeenLastCalledWith(22);
    expect(loader.activeRequests).toBe(20);
  });

  it.each([
    ['has a thumbnail', 'ready'],
    ['is pending', 'pending'],
    ['has failed', 'failed'],
  ])('asks nothing again for an id that %s', async (_, state) => {
    const backend = manualBackend();
    const loader = new ThumbnailLoader(backend.fetch);
    loader.request(1);
    if (state !== 'pending') await backend.answer(1, state === 'ready');
    loader.request(1);
    expect(backend.fetch).toHaveBeenCalledTimes(1);
    expect(loader.state(1)).toBe(state);
  });

  it('queues an id once however often it is asked for', () => {
    const backend = manualBackend();
    const loader = new ThumbnailLoader(backend.fetch, 2000, 1);
    loader.request(1);
    loader.request(2);
    loader.request(2);
    expect(loader.queueLength).toBe(1);
  });

  it('passes over queued ids that got a thumbnail or a failure meanwhile', async () => {
    const backend = manualBackend();
    const loader = new ThumbnailLoader(backend.fetch, 2000, 1);
    loader.request(1);
    loader.request(2);
    loader.request(3);
    loader.invalidate([2]); // no longer pending
    await backend.answer(1);
    expect(backend.fetch.mock.calls.map((c) => c[0])).toEqual([1, 3]);
  });
});

describe('thumbnail cache', () => {
  it.each([
    // limit, distinct thumbnails loaded, the first one still cached
    [2000, 2000, true],
    [2000, 2001, false],
    [3, 5, false],
  ])('with room for %i, after %i thumbnails the first one cached: %s', async (limit, count, kept) => {
    const loader = new ThumbnailLoader(instant(), limit);
    for (let id = 1; id <= count; id++) {
      loader.request(id);
      if (id % 20 === 0) await settle();
    }
    await settle();
    expect(loader.state(1)).toBe(kept ? 'ready' : 'none');
    expect(loader.state(count)).toBe('ready');
    expect(loader.cachedCount).toBe(Math.min(limit, count));
  });

  it('evicts the least recently loaded, and loading again makes an id the newest', async () => {
    const loader = new ThumbnailLoader(instant(), 3);
    for (const id of [1, 2, 3]) loader.request(id);
    await settle();
    loader.invalidate([1]);
    loader.request(1); // 1 is now the newest
    await settle();
    loader.request(4);
    await settle();
    expect([1, 2, 3, 4].map((id) => loader.state(id))).toEqual(['ready', 'none', 'ready', 'ready']);
  });

  it('retrying clears failed marks and pending entries, so the visible items are asked for again', async () => {
    const backend = manualBackend();
    const loader = new ThumbnailLoader(backend.fetch);
    loader.request(1);
    await backend.answer(1, false);
    loader.retryFailed();
    expect(loader.state(1)).toBe('none');
    loader.request(1);
    await backend.answer(1);
    expect(loader.state(1)).toBe('ready');
  });

  it('a request in flight when its pending entry was cleared is not started twice', async () => {
    const backend = manualBackend();
    const loader = new ThumbnailLoader(backend.fetch);
    loader.request(1);
    loader.retryFailed();
    loader.request(1);
    expect(backend.fetch).toHaveBeenCalledTimes(1);
    await backend.answer(1);
    expect(loader.state(1)).toBe('ready');
  });
});

describe('late thumbnail answers', () => {
  it.each([
    ['the view was reset', (l: ThumbnailLoader) => l.dropRequests()],
    ['the cache was cleared', (l: ThumbnailLoader) => l.clear()],
    ['the id was invalidated', (l: ThumbnailLoader) => l.invalidate([1])],
  ])('are dropped when %s, and the id can be asked for afresh', async (_, change) => {
    const backend = manualBackend();
    const loader = new ThumbnailLoader(backend.fetch);
    loader.request(1);
    change(loader);
    await backend.answer(1);
    expect(loader.state(1)).toBe('none');
    expect(loader.cachedCount).toBe(0);
    expect(loader.activeRequests).toBe(0);
    loader.request(1);
    await backend.answer(1);
    expect(loader.get(1)).toBe('data:image/jpeg;base64,1');
  });

  it('release exactly the URLs nobody holds: late answers, evicted, invalidated and cleared thumbnails', async () => {
    const backend = manualBackend();
    const release = vi.fn();
    const released = () => release.mock.calls.map((c) => c[0]);
    const url = (id: number) => `data:image/jpeg;base64,${id}`;
    const loader = new ThumbnailLoader(backend.fetch, 2, 20, release);
    loader.request(1);
    loader.dropRequests();
    await backend.answer(1); // arrives for a view that is gone
    expect(released()).toEqual([url(1)]);
    for (const id of [2, 3, 4]) {
      loader.request(id);
      await backend.answer(id); // a cache of two: 4 evicts 2
    }
    loader.invalidate([3]);
    expect(released()).toEqual([url(1), url(2), url(3)]);
    loader.clear();
    expect(released()).toEqual([1, 2, 3, 4].map(url));
    expect(loader.state(4)).toBe('none');
  });

  it('a view reset empties the queue and keeps the thumbnails already loaded', async () => {
    const backend = manualBackend();
    const loader = new ThumbnailLoader(backend.fetch, 2000, 1);
    loader.request(1);
    await backend.answer(1);
    loader.request(2);
    loader.request(3);
    loader.dropRequests();
    expect(loader.queueLength).toBe(0);
    expect(loader.state(3)).toBe('none');
    expect(loader.state(1)).toBe('ready');
  });

  it('at the scroll end keeps only the queued ids still on screen', () => {
    const backend = manualBackend();
    const loader = new ThumbnailLoader(backend.fetch, 2000, 1);
    for (const id of [1, 2, 3, 4]) loader.request(id);
    loader.dropQueued((id) => id === 4);
    expect(loader.queueLength).toBe(1);
    expect([2, 3, 4].map((id) => loader.state(id))).toEqual(['none', 'none', 'pending']);
  });
});
