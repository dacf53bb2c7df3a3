// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { ItemPages } from './pages.svelte';

interface Item {
  id: number;
  date_taken: string | null;
  date_modified: string | null;
  date_imported: string;
}

const items = (offset: number, n: number, date = '2024-05-01'): Item[] =>
  Array.from({ length: n }, (_, i) => ({ id: offset + i, date_taken: date, date_modified: null, date_imported: date }));

function loaded(pages: ItemPages<Item>, page: number, n: number, date?: string) {
  const ticket = pages.begin(page);
  expect(pages.finish(ticket, items(page * 100, n, date))).toBe(true);
}

describe('item pages', () => {
  it('stores a page of n items at its offset and leaves the rest of the page empty', () => {
    const pages = new ItemPages<Item>();
    loaded(pages, 2, 50);
    expect(pages.get(200)?.id).toBe(200);
    expect(pages.get(249)?.id).toBe(249);
    expect(pages.get(250)).toBeNull();
    expect(pages.get(199)).toBeNull();
    // A smaller answer for the same page removes the entries it no longer holds.
    loaded(pages, 2, 10);
    expect(pages.get(210)).toBeNull();
  });

  it.each([
    // what is stored, total: pages to load of [0, 1, 2]
    ['nothing', 250, [0, 1, 2]],
    ['pages 0 and 1 complete', 250, [2]],
    ['pages 0 and 1 complete', 150, []],
    ['page 1 short', 250, [1, 2]],
    ['nothing', 120, [0, 1]],
  ])('with %s and %i items the check loads pages %j', (stored, total, expected) => {
    const pages = new ItemPages<Item>();
    if (stored === 'pages 0 and 1 complete') {
      loaded(pages, 0, 100);
      loaded(pages, 1, 100);
    } else if (stored === 'page 1 short') {
      loaded(pages, 0, 100);
      loaded(pages, 1, 30);
    }
    // A page whose answer stops short of the total keeps a hole and is asked again.
    expect(pages.pagesToLoad([0, 1, 2], total)).toEqual(expected);
  });

  it('does not ask again for a page in flight', () => {
    const pages = new ItemPages<Item>();
    pages.begin(0);
    expect(pages.pagesToLoad([0, 1], 200)).toEqual([1]);
  });

  it('a failed page leaves the cache as it was and is asked again', () => {
    const pages = new ItemPages<Item>();
    const ticket = pages.begin(0);
    expect(pages.finish(ticket, null)).toBe(false);
    expect(pages.isLoading(0)).toBe(false);
    expect(pages.pagesToLoad([0], 50)).toEqual([0]);
  });

  it('drops an answer that arrives after the view was reset, and keeps the new request in flight', () => {
    const pages = new ItemPages<Item>();
    const old = pages.begin(0);
    pages.reset();
    const fresh = pages.begin(0);
    expect(pages.finish(old, items(0, 100, '1999-01-01'))).toBe(false);
    expect(pages.get(0)).toBeNull();
    expect(pages.isLoading(0)).toBe(true);
    expect(pages.finish(fresh, items(0, 100))).toBe(true);
    expect(pages.get(0)?.date_taken).toBe('2024-05-01');
  });

  it('after a refresh asks for every page again, keeps the old items meanwhile, and trims to the total', () => {
    const pages = new ItemPages<Item>();
    loaded(pages, 0, 100);
    loaded(pages, 1, 100);
    loaded(pages, 2, 100);
    const inFlightBefore = pages.begin(3);
    pages.refresh(150);
    expect(pages.get(120)?.id).toBe(120);
    expect(pages.get(149)?.id).toBe(149);
    expect(pages.get(150)).toBeNull();
    expect(pages.get(250)).toBeNull();
    expect(pages.pagesToLoad([0, 1, 2, 3], 150)).toEqual([0, 1]);
    // A request started before the refresh does not mark its page as fresh.
    expect(pages.finish(inFlightBefore, items(300, 10))).toBe(true);
  });

  it('keeps the newer of two answers for one page whichever arrives last', () => {
    const pages = new ItemPages<Item>();
    const before = pages.begin(0);
    pages.refresh(100);
    const after = pages.begin(0);
    expect(pages.finish(after, items(0, 100, '2024-06-01'))).toBe(true);
    expect(pages.finish(before, items(0, 100, '2020-01-01'))).toBe(false);
    expect(pages.get(5)?.date_taken).toBe('2024-06-01');
    expect(pages.pagesToLoad([0], 100)).toEqual([]);
  });

  it('groups the cached items by month in index order', () => {
    const pages = new ItemPages<Item>();
    pages.sortField = 'date_taken';
    loaded(pages, 1, 100, '2023-02-02');
    loaded(pages, 0, 100, '2024-01-01');
    expect(pages.monthGroups(250).map((g) => [g.start, g.count, g.label])).toEqual([
      [0, 100, 'January 2024'],
      [100, 100, 'February 2023'],
    ]);
    expect(pages.allItems().map((i) => i.id).slice(98, 102)).toEqual([98, 99, 100, 101]);
    expect(pages.size).toBe(200);
  });
});
