// The grid's item cache: the items of the current view by index, stored page by page as their
// answers arrive, with the bookkeeping that keeps late answers out of a view that has changed since.
// The stored pages and their items are reactive: what reads them is drawn again when a page
// arrives or goes, or when a field of a cached item changes (a favourite flag set in place).
import { SvelteMap } from 'svelte/reactivity';
import type { MediaItem } from '../../lib/api';
import { PAGE_SIZE, mergeMonthRuns, monthRunsOf, type DatedItem, type MonthGroup, type MonthRun } from './layout';

/** Reads `limit` items of a view from `offset` on. */
export type PageLoader<T = MediaItem> = (offset: number, limit: number) => Promise<T[]>;

/** A page request in flight; its answer is applied only while the ticket still holds. */
export interface PageTicket {
  readonly page: number;
  readonly offset: number;
  readonly view: number;
  readonly generation: number;
  readonly token: number;
}

interface StoredPage<T> {
  items: T[];
  runs: MonthRun[];
  generation: number;
}

export class ItemPages<T extends DatedItem> {
  /** The date that month groups follow; a change of sort resets the view anyway. */
  sortField = 'date_imported';
  private pages = new SvelteMap<number, StoredPage<T>>();
  private loading = new Map<number, number>();
  private generation = 0;
  private view = 0;
  private nextToken = 1;

  get(index: number): T | null {
    return this.pages.get(Math.floor(index / PAGE_SIZE))?.items[index % PAGE_SIZE] ?? null;
  }

  isLoading(page: number): boolean {
    return this.loading.has(page);
  }

  /**
   * The pages among `pages` to fetch: those not in flight that are older than the last refresh or
   * miss some of their indices below `totalCount`.
   */
  pagesToLoad(pages: readonly number[], totalCount: number): number[] {
    return pages.filter((p) => {
      if (this.loading.has(p)) return false;
      const stored = this.pages.get(p);
      if (!stored) return p * PAGE_SIZE < totalCount;
      const wanted = Math.min(PAGE_SIZE, totalCount - p * PAGE_SIZE);
      return stored.generation < this.generation || stored.items.length < wanted;
    });
  }

  /** Marks a page as in flight. */
  begin(page: number): PageTicket {
    const token = this.nextToken++;
    this.loading.set(page, token);
    return { page, offset: page * PAGE_SIZE, view: this.view, generation: this.generation, token };
  }

  /**
   * Applies a page's answer (null for a failure, which leaves the cache as it was) and ends its
   * loading mark. An answer for an earlier view, or older than what the page already holds, is
   * dropped. Returns whether the cache changed.
   */
  finish(ticket: PageTicket, items: T[] | null): boolean {
    if (this.loading.get(ticket.page) === ticket.token) this.loading.delete(ticket.page);
    if (items === null || ticket.view !== this.view) return false;
    const stored = this.pages.get(ticket.page);
    if (stored && stored.generation > ticket.generation) return false;
    this.store(ticket.page, items.slice(0, PAGE_SIZE), ticket.generation);
    return true;
  }

  private store(page: number, items: T[], generation: number): void {
    const reactiveItems = $state(items);
    const runs = monthRunsOf(items, page * PAGE_SIZE, this.sortField);
    this.pages.set(page, { items: reactiveItems, runs, generation });
  }

  /** A new view: nothing cached, nothing in flight counts any more. */
  reset(): void {
    this.pages.clear();
    this.loading.clear();
    this.view++;
  }

  /**
   * Every page is fetched again (its old items stay until replaced); items at or beyond
   * `totalCount` go at once.
   */
  refresh(totalCount: number): void {
    for (const [p, stored] of this.pages) {
      const keep = totalCount - p * PAGE_SIZE;
      if (keep <= 0) this.pages.delete(p);
      else if (keep < stored.items.length) {
        this.store(p, stored.items.slice(0, keep), stored.generation);
      }
    }
    this.generation++;
    this.loading.clear();
  }

  /** Forgets the loading marks, so that the next check asks again. */
  clearLoading(): void {
    this.loading.clear();
  }

  private sortedPages(): [number, StoredPage<T>][] {
    return [...this.pages].sort((a, b) => a[0] - b[0]);
  }

  /** Every cached item in index order. */
  allItems(): T[] {
    return this.sortedPages().flatMap(([, stored]) => stored.items);
  }

  /** Every cached item with its index, in index order. */
  *entries(): Generator<[number, T]> {
    for (const [p, stored] of this.sortedPages()) {
      for (let i = 0; i < stored.items.length; i++) yield [p * PAGE_SIZE + i, stored.items[i]];
    }
  }

  monthGroups(totalCount: number): MonthGroup[] {
    return mergeMonthRuns(
      this.sortedPages().map(([, stored]) => stored.runs),
      totalCount,
    );
  }

  get size(): number {
    let n = 0;
    for (const stored of this.pages.values()) n += stored.items.length;
    return n;
  }
}
