// The grid's thumbnails: image URLs kept by media id, fetched with a bounded number of requests at
// once, the least recently loaded ones forgotten beyond the cache's limit. Every URL the loader
// lets go of is handed to `release` (object URLs must be revoked to free their images). The states
// are reactive: what reads them is drawn again after they change, once per `schedule` however
// many answers arrive meanwhile (the grid draws its cells again once a frame, not per answer).
import { createSubscriber } from 'svelte/reactivity';

export const THUMBNAIL_CACHE_LIMIT = 2000;
export const MAX_THUMBNAIL_REQUESTS = 20;

export type ThumbnailState = 'ready' | 'pending' | 'failed' | 'none';

export class ThumbnailLoader {
  /** Media id → image URL; the empty text while a request is pending. */
  private entries = new Map<number, string>();
  private failed = new Set<number>();
  /** Ids with a thumbnail, oldest first (a Set keeps insertion order). */
  private recency = new Set<number>();
  private queue: number[] = [];
  private queued = new Set<number>();
  /** Requests in flight by id; an answer counts only while its ticket is still the id's. */
  private inFlight = new Map<number, number>();
  private nextTicket = 1;
  private active = 0;
  private readonly subscribe: () => void;
  private notifyReaders: (() => void) | null = null;
  private notifyScheduled = false;

  constructor(
    private readonly fetchThumbnail: (id: number) => Promise<string>,
    readonly limit = THUMBNAIL_CACHE_LIMIT,
    readonly maxActive = MAX_THUMBNAIL_REQUESTS,
    private readonly release: (url: string) => void = () => {},
    private readonly schedule: (notify: () => void) => void = (notify) => notify(),
  ) {
    this.subscribe = createSubscriber((update) => {
      this.notifyReaders = update;
      return () => (this.notifyReaders = null);
    });
  }

  /** The readers learn of the changes at the next `schedule`. */
  private changed(): void {
    if (this.notifyScheduled) return;
    this.notifyScheduled = true;
    this.schedule(() => {
      this.notifyScheduled = false;
      this.notifyReaders?.();
    });
  }

  get(id: number): string | undefined {
    this.subscribe();
    return this.entries.get(id) || undefined;
  }

  state(id: number): ThumbnailState {
    this.subscribe();
    if (this.failed.has(id)) return 'failed';
    const entry = this.entries.get(id);
    if (entry === undefined) return 'none';
    return entry ? 'ready' : 'pending';
  }

  get activeRequests(): number {
    return this.active;
  }

  get queueLength(): number {
    return this.queue.length;
  }

  get cachedCount(): number {
    return this.recency.size;
  }

  /** Asks for an id's thumbnail unless it has one, is pending or has failed. */
  request(id: number): void {
    if (this.entries.has(id) || this.failed.has(id)) return;
    this.entries.set(id, '');
    if (this.inFlight.has(id)) return;
    if (this.active >= this.maxActive) {
      if (!this.queued.has(id)) {
        this.queued.add(id);
        this.queue.push(id);
      }
      return;
    }
    this.start(id);
  }

  private start(id: number): void {
    const ticket = this.nextTicket++;
    this.inFlight.set(id, ticket);
    this.active++;
    this.fetchThumbnail(id).then(
      (data) => this.settle(id, ticket, data),
      () => this.settle(id, ticket, null),
    );
  }

  private settle(id: number, ticket: number, data: string | null): void {
    this.active--;
    const current = this.inFlight.get(id) === ticket;
    if (current) {
      this.inFlight.delete(id);
      if (data !== null) this.store(id, data);
      else {
        this.entries.delete(id);
        this.failed.add(id);
      }
    } else if (data !== null) this.release(data);
    this.startNext();
    if (current) this.changed();
  }

  private store(id: number, url: string): void {
    this.forget(id);
    this.entries.set(id, url);
    this.recency.add(id);
    while (this.recency.size > this.limit) this.forget(this.recency.values().next().value as number);
  }

  /** Drops an id's entry, releasing its URL when it has one. */
  private forget(id: number): void {
    const url = this.entries.get(id);
    if (url) this.release(url);
    this.entries.delete(id);
    this.recency.delete(id);
  }

  /** One new request per finished one: the first queued id that still waits. */
  private startNext(): void {
    while (this.active < this.maxActive && this.queue.length > 0) {
      const id = this.queue.shift()!;
      this.queued.delete(id);
      if (this.entries.get(id) !== '' || this.failed.has(id) || this.inFlight.has(id)) continue;
      this.start(id);
      return;
    }
  }

  /**
   * Empties the queue but for the ids `keep` accepts; the others lose their pending entries, so
   * that they are asked for again when they are next on screen.
   */
  dropQueued(keep: (id: number) => boolean = () => false): void {
    const kept: number[] = [];
    for (const id of this.queue) {
      if (keep(id)) kept.push(id);
      else {
        this.queued.delete(id);
        if (this.entries.get(id) === '') this.entries.delete(id);
      }
    }
    this.queue = kept;
  }

  /**
   * The view changed: queued requests are forgotten and answers still in flight are dropped when
   * they arrive; the thumbnails already here stay.
   */
  dropRequests(): void {
    this.dropQueued();
    for (const id of this.inFlight.keys()) if (this.entries.get(id) === '') this.entries.delete(id);
    this.inFlight.clear();
  }

  /** Forgets every thumbnail, mark and request. */
  clear(): void {
    this.dropRequests();
    for (const id of [...this.entries.keys()]) this.forget(id);
    this.failed.clear();
    this.changed();
  }

  /** Removes the failed marks and the pending entries, so that the visible items are asked for again. */
  retryFailed(): void {
    this.failed.clear();
    for (const [id, entry] of this.entries) if (entry === '') this.entries.delete(id);
    this.changed();
  }

  /** Forgets the thumbnails of these ids, and drops the answers of their requests in flight. */
  invalidate(ids: Iterable<number>): void {
    for (const id of ids) {
      this.forget(id);
      this.failed.delete(id);
      this.inFlight.delete(id);
    }
    this.changed();
  }
}

/**
 * The bytes of a thumbnail's data URL as an object URL: an image element given a short object URL
 * loads it off the main thread, where a long data URL is parsed again on every assignment. Where
 * there are no object URLs the data URL is kept.
 */
export async function objectUrlOf(dataUrl: string): Promise<string> {
  if (typeof URL.createObjectURL !== 'function') return dataUrl;
  const blob = await (await fetch(dataUrl)).blob();
  return URL.createObjectURL(blob);
}

export function revokeObjectUrl(url: string): void {
  if (url.startsWith('blob:')) URL.revokeObjectURL(url);
}
