// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  GridLayout,
  MAX_SCROLL_HEIGHT,
  byDistance,
  cellPoolSize,
  ROW_PITCH,
  ScrollScale,
  SEPARATOR_HEIGHT,
  columnsFor,
  columnPitch,
  indexSpan,
  indicatorIndex,
  mergeMonthRuns,
  monthKeyOf,
  monthLabel,
  monthRunsOf,
  navigate,
  pagesOf,
  scrollToReveal,
  sortDateOf,
  type LayoutRow,
  type MonthGroup,
} from './layout';

describe('columns', () => {
  it.each([
    [800, 5],
    [157, 1],
    [0, 1],
    [150, 1],
    [308, 2],
    [307, 1],
    [1028, 6],
  ])('a viewport %i wide holds %i columns', (width, columns) => {
    expect(columnsFor(width)).toBe(columns);
  });

  // The columns spread over the whole width: the last cell ends at its right edge, a gap apart.
  it.each([
    [1028, 6, 1036 / 6],
    [1600, 10, 160.8],
    [1580 - 8, 10, 158],
    [100, 1, 158],
  ])('a viewport %i wide with %i columns places them %f apart', (width, columns, pitch) => {
    expect(columnPitch(width, columns)).toBeCloseTo(pitch, 6);
    if (width >= 150) expect((columns - 1) * columnPitch(width, columns) + columnPitch(width, columns) - 8).toBeCloseTo(width, 6);
  });
});

describe('month keys and labels', () => {
  it.each([
    ['2024-03-15 10:00:00', '2024-03', 'March 2024'],
    ['1999-12-31', '1999-12', 'December 1999'],
    ['2024-13-01', '2024-13', 'Unknown 2024'],
    ['2024-00-01', '2024-00', 'Unknown 2024'],
    ['', 'unknown', 'Unknown Date'],
    [null, 'unknown', 'Unknown Date'],
    ['15/03/2024', 'unknown', 'Unknown Date'],
    ['2024-3-15', 'unknown', 'Unknown Date'],
  ])('%s falls under %s (%s)', (date, key, label) => {
    expect(monthKeyOf(date)).toEqual({ key, label });
  });

  it.each([
    ['2024-01-02', 'January 2024'],
    ['2024-99', 'Unknown 2024'],
    ['garbage', null],
    [undefined, null],
  ])('the date indicator reads %s as %s', (date, label) => {
    expect(monthLabel(date)).toBe(label);
  });

  it.each([
    ['date_imported', { date_taken: '2020-01-01', date_imported: '2024-05-01' }, '2024-05-01'],
    ['date_taken', { date_taken: '2020-01-01', date_modified: '2019-01-01' }, '2020-01-01'],
    ['date_taken', { date_taken: '', date_modified: '2019-01-01' }, '2019-01-01'],
    ['date_taken', { date_taken: null, date_modified: null }, null],
    ['file_name', { date_taken: null, date_modified: '2019-02-01' }, '2019-02-01'],
  ])('under the sort %s the date of %o is %s', (sort, item, date) => {
    expect(sortDateOf(item, sort)).toBe(date);
  });
});

const taken = (date: string | null) => ({ date_taken: date, date_modified: null, date_imported: '2024-01-01' });

describe('month groups', () => {
  it('cuts each page into runs and joins runs of one month across pages and holes', () => {
    const page0 = monthRunsOf([taken('2024-03-01'), taken('2024-03-02'), taken(null), taken('2024-02-01')], 0, 'date_taken');
    expect(page0).toEqual([
      { start: 0, count: 2, key: '2024-03', label: 'March 2024' },
      { start: 2, count: 1, key: 'unknown', label: 'Unknown Date' },
      { start: 3, count: 1, key: '2024-02', label: 'February 2024' },
    ]);
    // Page 1 is a hole; page 2 carries on with February.
    const page2 = monthRunsOf([taken('2024-02-28'), taken('2023-12-01')], 200, 'date_taken');
    expect(mergeMonthRuns([page0, page2], 1000)).toEqual([
      { start: 0, count: 2, key: '2024-03', label: 'March 2024' },
      { start: 2, count: 1, key: 'unknown', label: 'Unknown Date' },
      { start: 3, count: 2, key: '2024-02', label: 'February 2024' },
      { start: 201, count: 1, key: '2023-12', label: 'December 2023' },
    ]);
  });

  it('leaves out cached items at or beyond the total', () => {
    const runs = monthRunsOf([taken('2024-03-01'), taken('2024-03-02'), taken('2024-01-01')], 0, 'date_taken');
    expect(mergeMonthRuns([runs], 1)).toEqual([{ start: 0, count: 1, key: '2024-03', label: 'March 2024' }]);
  });
});

const group = (start: number, key = `k${start}`): MonthGroup => ({ start, count: 0, key, label: key });
const itemRows = (rows: LayoutRow[]) =>
  rows.filter((r) => r.kind === 'items').map((r) => (r.kind === 'items' ? [r.y, r.first, r.end] : []));

describe('plain layout', () => {
  it.each([
    // total, columns, content height, row count
    [250, 5, 50 * ROW_PITCH, 50],
    [250, 3, 84 * ROW_PITCH, 84],
    [0, 5, 0, 0],
    [1, 7, ROW_PITCH, 1],
    [100_000, 6, 16_667 * ROW_PITCH, 16_667],
  ])('%i items in %i columns are %i px high', (total, columns, height, rows) => {
    const layout = new GridLayout(total, columns, null);
    expect(layout.height).toBe(height);
    expect(layout.rowCount).toBe(rows);
    expect(layout.grouped).toBe(false);
  });

  it.each([
    // index, columns, x, y
    [0, 5, 0, 0],
    [4, 5, 4 * ROW_PITCH, 0],
    [5, 5, 0, ROW_PITCH],
    [12, 5, 2 * ROW_PITCH, 2 * ROW_PITCH],
  ])('item %i in %i columns stands at %i, %i', (index, columns, x, y) => {
    expect(new GridLayout(250, columns, null).positionOf(index)).toEqual({ x, y });
  });

  it.each([
    // scrollTop, viewport height, total, columns: first row, end row
    [0, 600, 250, 5, 0, 8],
    [10 * ROW_PITCH, 600, 250, 5, 7, 18],
    [10 * ROW_PITCH + 100, 600, 250, 5, 7, 18],
    [49 * ROW_PITCH, 600, 250, 5, 46, 50],
    [0, 600, 3, 5, 0, 1],
  ])('scrolled to %i in a view %i high, %i items in %i columns render rows %i to %i', (top, height, total, columns, first, end) => {
    const layout = new GridLayout(total, columns, null);
    expect(layout.renderedRowSpan(top, height)).toEqual({ first, end });
    const rows = layout.renderedRows(top, height);
    expect(rows.length).toBe(end - first);
    expect(rows[0]).toEqual({ kind: 'items', y: first * ROW_PITCH, first: first * columns, end: Math.min(total, (first + 1) * columns) });
  });

  it('the last row holds what is left of the items', () => {
    const rows = new GridLayout(250, 3, null).renderedRows(84 * ROW_PITCH, 600);
    expect(rows.at(-1)).toEqual({ kind: 'items', y: 83 * ROW_PITCH, first: 249, end: 250 });
  });
});

describe('grouped layout', () => {
  // Groups at 0 (3 items), 3 (7 items), 10 (1 item); 4 columns.
  const layout = new GridLayout(11, 4, [group(0), group(3), group(10)]);

  it('puts a separator before each group and starts each group on a new row', () => {
    expect(layout.grouped).toBe(true);
    expect(layout.height).toBe(3 * SEPARATOR_HEIGHT + (1 + 2 + 1) * ROW_PITCH);
    const rows = layout.renderedRows(0, 2000);
    expect(rows.map((r) => (r.kind === 'separator' ? `sep@${r.y}` : `${r.first}-${r.end}@${r.y}`))).toEqual([
      'sep@0',
      '0-3@44',
      'sep@202',
      '3-7@246',
      '7-10@404',
      'sep@562',
      '10-11@606',
    ]);
  });

  it.each([
    [0, 0, 44],
    [2, 2 * ROW_PITCH, 44],
    [3, 0, 246],
    [8, ROW_PITCH, 404],
    [10, 0, 606],
  ])('item %i stands at %i, %i', (index, x, y) => {
    expect(layout.positionOf(index)).toEqual({ x, y });
  });

  it('keeps the indices before the first cached month in rows of their own, without a heading', () => {
    // Only the items from 10 on are cached (the view was cleared while scrolled down).
    const lead = new GridLayout(14, 4, [group(10)]);
    expect(lead.height).toBe(3 * ROW_PITCH + SEPARATOR_HEIGHT + ROW_PITCH);
    expect(lead.renderedRows(0, 2000).map((r) => (r.kind === 'separator' ? `sep@${r.y}` : `${r.first}-${r.end}@${r.y}`))).toEqual([
      '0-4@0',
      '4-8@158',
      '8-10@316',
      'sep@474',
      '10-14@518',
    ]);
    expect(lead.positionOf(9)).toEqual({ x: ROW_PITCH, y: 2 * ROW_PITCH });
    expect(lead.positionOf(12)).toEqual({ x: 2 * ROW_PITCH, y: 518 });
    // At the top of a large view the first rows are rendered, so their pages are fetched.
    const big = new GridLayout(4000, 4, [group(2000)]);
    expect(indexSpan(big.renderedRows(0, 600))).toEqual({ first: 0, end: 28 });
    expect(big.positionOf(2000).y).toBe(500 * ROW_PITCH + SEPARATOR_HEIGHT);
  });

  it('renders only the rows within three row pitches of the view', () => {
    // 100 groups of 40 items in 4 columns: each block is 44 + 10 × 158 = 1624 high.
    const groups = Array.from({ length: 100 }, (_, g) => group(g * 40));
    const big = new GridLayout(4000, 4, groups);
    const top = 50 * 1624 + 44 + 5 * ROW_PITCH; // the sixth item row of group 50
    const rows = big.renderedRows(top, 320);
    const bandTop = top - 3 * ROW_PITCH;
    const bandBottom = top + 320 + 3 * ROW_PITCH;
    for (const r of rows) {
      const height = r.kind === 'separator' ? SEPARATOR_HEIGHT : ROW_PITCH;
      expect(r.y + height).toBeGreaterThanOrEqual(bandTop);
      expect(r.y).toBeLessThanOrEqual(bandBottom);
    }
    // Row 1's bottom touches the band's top.
    expect(itemRows(rows)[0]).toEqual([50 * 1624 + 44 + ROW_PITCH, 2004, 2008]);
    expect(itemRows(rows).at(-1)).toEqual([50 * 1624 + 44 + 9 * ROW_PITCH, 2036, 2040]);
    expect(rows.at(-1)).toEqual({ kind: 'separator', y: 51 * 1624, group: groups[51] });
    expect(indexSpan(rows)).toEqual({ first: 2004, end: 2040 });
  });
});

describe('cell pool', () => {
  // The grid keys its cells by index modulo the pool: two rendered indices must never share a slot.
  const plainFull = new GridLayout(2_000, 8, null);
  const fullRows = Array.from({ length: 40 }, (_, g) => group(g * 8));
  const ragged = Array.from({ length: 400 }, (_, g) => group(g * 3)); // every group one short row
  it.each([
    ['plain', plainFull, 8],
    ['full month rows', new GridLayout(320, 8, fullRows), 8],
    ['one short row a month', new GridLayout(1200, 8, ragged), 8],
    ['one column', new GridLayout(500, 1, null), 1],
    ['rows before the first month', new GridLayout(1200, 8, Array.from({ length: 40 }, (_, g) => group(403 + g * 7))), 8],
  ])('holds every rendered index span (%s)', (_name, layout, columns) => {
    for (const viewport of [0, 100, 800, 1333]) {
      const pool = cellPoolSize(columns, viewport);
      for (let top = 0; top < layout.height; top += 37) {
        const span = indexSpan(layout.renderedRows(top, viewport));
        if (span) expect(span.end - span.first).toBeLessThanOrEqual(pool);
      }
    }
  });

  it.each([0, 4 * ROW_PITCH])('holds a band of a %i px view whose edges fall on row boundaries', (viewport) => {
    // Months of 400 items: at 676 the band's top is the bottom of the first month's first row.
    const layout = new GridLayout(40_000, 8, Array.from({ length: 100 }, (_, g) => group(g * 400)));
    const span = indexSpan(layout.renderedRows(676, viewport))!;
    expect(span.end - span.first).toBe(cellPoolSize(8, viewport));
  });
});

describe('page requests', () => {
  it.each([
    [0, 40, [0]],
    [0, 100, [0]],
    [0, 101, [0, 1]],
    [95, 250, [0, 1, 2]],
    [200, 250, [2]],
    [10, 10, []],
  ])('indices %i to %i need pages %j', (first, end, pages) => {
    expect(pagesOf(first, end)).toEqual(pages);
  });

  it('the index span of plain rows runs from the first row to the end of the last', () => {
    const rows = new GridLayout(250, 5, null).renderedRows(40 * ROW_PITCH, 600);
    expect(indexSpan(rows)).toEqual({ first: 37 * 5, end: 48 * 5 });
    const bottom = new GridLayout(250, 5, null).renderedRows(46 * ROW_PITCH, 600);
    expect(indexSpan(bottom)).toEqual({ first: 43 * 5, end: 250 });
    expect(indexSpan([])).toBeNull();
  });
});

describe('page order', () => {
  it.each([
    // pages, index in the middle of the view: the order to ask for them
    [[0, 1, 2], 150, [1, 0, 2]],
    [[3, 4, 5, 6], 420, [4, 3, 5, 6]],
    [[7], 0, [7]],
  ])('pages %j around index %i are asked for in the order %j', (pages, middle, order) => {
    expect(byDistance(pages, middle)).toEqual(order);
  });
});

describe('scroll scale', () => {
  it('is the identity up to the maximum height', () => {
    const scale = new ScrollScale(100_000 / 6 * ROW_PITCH, 700);
    expect(scale.scaled).toBe(false);
    expect(scale.toContent(12345)).toBe(12345);
  });

  it.each([
    // content height, viewport, maximum
    [50_000_000, 700, MAX_SCROLL_HEIGHT],
    [1_000_000 * ROW_PITCH, 500, MAX_SCROLL_HEIGHT],
    [10_000, 100, 1_000],
  ])('content %i px high in a view of %i maps the scroller end onto the content end', (content, viewport, max) => {
    const scale = new ScrollScale(content, viewport, max);
    expect(scale.scaled).toBe(true);
    expect(scale.scrollHeight).toBe(max);
    expect(scale.toContent(0)).toBe(0);
    expect(scale.toContent(max - viewport)).toBeCloseTo(content - viewport, 3);
    expect(scale.toScroll(scale.toContent(4321))).toBeCloseTo(4321, 6);
  });

  it('reaches the last row of a million items in one column', () => {
    const total = 1_000_000;
    const layout = new GridLayout(total, 1, null);
    const viewport = 600;
    const scale = new ScrollScale(layout.height, viewport);
    const bottom = scale.toContent(scale.scrollHeight - viewport);
    const rows = layout.renderedRows(bottom, viewport);
    expect(rows.at(-1)).toMatchObject({ first: total - 1, end: total });
  });
});

describe('keyboard navigation', () => {
  // 23 items, 5 columns, a view 500 high (3 rows a page: 15 items).
  it.each([
    ['ArrowRight', 7, 8],
    ['ArrowRight', 22, 22],
    ['ArrowLeft', 7, 6],
    ['ArrowLeft', 0, 0],
    ['ArrowDown', 7, 12],
    ['ArrowDown', 20, 22],
    ['ArrowUp', 7, 2],
    ['ArrowUp', 3, 0],
    ['Home', 17, 0],
    ['End', 3, 22],
    ['PageDown', 2, 17],
    ['PageDown', 10, 22],
    ['PageUp', 20, 5],
    ['PageUp', 4, 0],
    ['a', 4, null],
    // Without a focus (-1) the moves start before the first item.
    ['ArrowRight', -1, 0],
    ['ArrowLeft', -1, 0],
  ])('%s from %i moves to %s', (key, focus, next) => {
    expect(navigate(key, focus, 23, 5, 500)).toBe(next);
  });

  it.each([
    // cell top, scroll top, viewport: new scroll top
    [1000, 1100, 600, 992],
    [1000, 500, 600, 1000 + 150 - 600 + 8],
    [1000, 900, 600, null],
    [0, 100, 600, 0],
  ])('a cell at %i with the view at %i (%i high) scrolls to %s', (cell, top, height, next) => {
    expect(scrollToReveal(cell, top, height)).toBe(next);
  });

  it.each([
    [0, 5, 250, 0],
    [3 * ROW_PITCH + 10, 5, 250, 15],
    [100 * ROW_PITCH, 5, 250, 249],
  ])('the date indicator at %i (%i columns, %i items) names item %i', (top, columns, total, index) => {
    expect(indicatorIndex(top, columns, total)).toBe(index);
  });
});
