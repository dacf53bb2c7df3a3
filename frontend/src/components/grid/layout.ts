// The grid's geometry: columns, rows, month groups, the rendered range and the pages that range
// needs. Everything here is arithmetic on counts, so a view of hundreds of thousands of items costs
// no more than the few rows on screen.

export const CELL_SIZE = 150;
export const GAP = 8;
export const ROW_PITCH = CELL_SIZE + GAP;
export const PAGE_SIZE = 100;
// Page requests in flight at once. The back end answers commands one after another, so requests
// for rows that fast scrolling has left behind would delay those on screen; with a bound, a page
// is asked for only while its rows are still rendered when a request slot frees.
export const MAX_PAGE_REQUESTS = 4;
export const OVERSCAN_ROWS = 3;
export const SEPARATOR_HEIGHT = 44;

// Browsers stop laying out elements somewhere above 17 million pixels (Firefox) or 33 million
// (Chromium, WebKit). Content taller than this is drawn in a scroller of this height whose
// positions map linearly onto the full content, so every row stays reachable.
export const MAX_SCROLL_HEIGHT = 8_000_000;

const MONTH_NAMES = [
  'January',
  'February',
  'March',
  'April',
  'May',
  'June',
  'July',
  'August',
  'September',
  'October',
  'November',
  'December',
];

export function columnsFor(width: number): number {
  return Math.max(1, Math.floor((width + GAP) / ROW_PITCH));
}

/**
 * The distance from one column to the next: the columns spread over the whole width, each cell
 * widened by its share of what a row of 158-pixel columns leaves over (never narrowed).
 */
export function columnPitch(width: number, columns: number): number {
  return Math.max(ROW_PITCH, (width + GAP) / columns);
}

/** The dates an item is grouped and labelled by. */
export interface DatedItem {
  date_taken?: string | null;
  date_modified?: string | null;
  date_imported?: string | null;
}

export function groupsBySortField(sortField: string): boolean {
  return sortField === 'date_taken' || sortField === 'date_imported';
}

/** The date the view is sorted by: the import date, else the date taken or the modification date. */
export function sortDateOf(item: DatedItem, sortField: string): string | null {
  if (sortField === 'date_imported') return item.date_imported ?? null;
  return item.date_taken || item.date_modified || null;
}

const YEAR_MONTH = /^(\d{4})-(\d{2})/;

/** "March 2024" for a date beginning "2024-03"; "Unknown 2024" for a month outside 1 to 12. */
export function monthLabel(date: string | null | undefined): string | null {
  const m = date ? YEAR_MONTH.exec(date) : null;
  if (!m) return null;
  const month = Number(m[2]);
  const name = month >= 1 && month <= 12 ? MONTH_NAMES[month - 1] : 'Unknown';
  return `${name} ${m[1]}`;
}

export interface MonthKey {
  key: string;
  label: string;
}

export const UNKNOWN_MONTH: MonthKey = { key: 'unknown', label: 'Unknown Date' };

export function monthKeyOf(date: string | null | undefined): MonthKey {
  const m = date ? YEAR_MONTH.exec(date) : null;
  if (!m) return UNKNOWN_MONTH;
  return { key: `${m[1]}-${m[2]}`, label: monthLabel(date)! };
}

/** A stretch of consecutive cached items of one month, as found in one page. */
export interface MonthRun {
  start: number;
  count: number;
  key: string;
  label: string;
}

/** The month runs of the items stored from `offset` on (a page), computed once when it arrives. */
export function monthRunsOf(items: readonly DatedItem[], offset: number, sortField: string): MonthRun[] {
  const runs: MonthRun[] = [];
  let last: MonthRun | null = null;
  items.forEach((item, i) => {
    const { key, label } = monthKeyOf(sortDateOf(item, sortField));
    if (last && last.key === key) last.count++;
    else runs.push((last = { start: offset + i, count: 1, key, label }));
  });
  return runs;
}

export interface MonthGroup {
  start: number;
  count: number;
  label: string;
  key: string;
}

/**
 * Month groups over the cached items: the page runs in index order, each page's runs joined to the
 * group before when the month is the same (holes between pages are passed over).
 */
export function mergeMonthRuns(pages: Iterable<readonly MonthRun[]>, totalCount: number): MonthGroup[] {
  const groups: MonthGroup[] = [];
  for (const runs of pages) {
    for (const run of runs) {
      if (run.start >= totalCount) break;
      const count = Math.min(run.count, totalCount - run.start);
      const last = groups[groups.length - 1];
      if (last && last.key === run.key) last.count += count;
      else groups.push({ start: run.start, count, label: run.label, key: run.key });
    }
  }
  return groups;
}

/** One row of the rendered range: a month separator or `columns` item slots from `first` to `end`. */
export type LayoutRow =
  | { kind: 'separator'; y: number; group: MonthGroup }
  | { kind: 'items'; y: number; first: number; end: number };

/**
 * A month group laid out: its separator at `top`, then its item rows. The indices before the first
 * cached group form a block without a group (nor separator), so they stay in the layout and are
 * fetched when scrolled to.
 */
interface Block {
  group: MonthGroup | null;
  start: number;
  end: number;
  top: number;
  rows: number;
}

/** The height of a block's heading: a separator for a month group, nothing for the leading block. */
function headerOf(block: Block): number {
  return block.group ? SEPARATOR_HEIGHT : 0;
}

/**
 * The content laid out for a width in columns: plain rows of `columns` items, or, with month groups,
 * a separator row before each group's item rows. Positions are those of the full (virtual) content.
 */
export class GridLayout {
  readonly height: number;
  private readonly blocks: Block[] | null;

  constructor(
    readonly totalCount: number,
    readonly columns: number,
    groups: readonly MonthGroup[] | null,
  ) {
    if (groups && groups.length > 0 && totalCount > 0) {
      this.blocks = [];
      let top = 0;
      const lead = Math.min(groups[0].start, totalCount);
      if (lead > 0) {
        const rows = Math.ceil(lead / columns);
        this.blocks.push({ group: null, start: 0, end: lead, top, rows });
        top += rows * ROW_PITCH;
      }
      groups.forEach((group, g) => {
        const end = g + 1 < groups.length ? groups[g + 1].start : totalCount;
        const rows = Math.ceil((end - group.start) / columns);
        this.blocks!.push({ group, start: group.start, end, top, rows });
        top += SEPARATOR_HEIGHT + rows * ROW_PITCH;
      });
      this.height = top;
    } else {
      this.blocks = null;
      this.height = this.rowCount * ROW_PITCH;
    }
  }

  get grouped(): boolean {
    return this.blocks !== null;
  }

  /** Rows of the plain layout. */
  get rowCount(): number {
    return Math.ceil(this.totalCount / this.columns);
  }

  /** The top of the row that holds `index`, and the cell's left edge. */
  positionOf(index: number): { x: number; y: number } {
    if (!this.blocks) {
      return { x: (index % this.columns) * ROW_PITCH, y: Math.floor(index / this.columns) * ROW_PITCH };
    }
    const block = this.blocks[this.blockOf(index)];
    const row = Math.floor((index - block.start) / this.columns);
    const first = block.start + row * this.columns;
    return { x: (index - first) * ROW_PITCH, y: block.top + headerOf(block) + row * ROW_PITCH };
  }

  /** The rows to keep in the document for this scroll position: the visible ones and 3 on each side. */
  renderedRows(scrollTop: number, viewportHeight: number): LayoutRow[] {
    const rows: LayoutRow[] = [];
    if (this.totalCount <= 0) return rows;
    if (!this.blocks) {
      const { first, end } = this.renderedRowSpan(scrollTop, viewportHeight);
      for (let r = first; r < end; r++) {
        const firstIndex = r * this.columns;
        rows.push({
          kind: 'items',
          y: r * ROW_PITCH,
          first: firstIndex,
          end: Math.min(this.totalCount, firstIndex + this.columns),
        });
      }
      return rows;
    }
    const bandTop = scrollTop - OVERSCAN_ROWS * ROW_PITCH;
    const bandBottom = scrollTop + viewportHeight + OVERSCAN_ROWS * ROW_PITCH;
    for (let b = this.blockAt(bandTop); b < this.blocks.length; b++) {
      const block = this.blocks[b];
      if (block.top > bandBottom) break;
      const header = headerOf(block);
      if (block.group && block.top + header >= bandTop) rows.push({ kind: 'separator', y: block.top, group: block.group });
      const itemsTop = block.top + header;
      // First row whose bottom reaches the band, last whose top lies within it.
      const from = Math.max(0, Math.ceil((bandTop - itemsTop) / ROW_PITCH) - 1);
      const to = Math.min(block.rows - 1, Math.floor((bandBottom - itemsTop) / ROW_PITCH));
      for (let r = from; r <= to; r++) {
        const y = itemsTop + r * ROW_PITCH;
        if (y + ROW_PITCH < bandTop) continue;
        const first = block.start + r * this.columns;
        rows.push({ kind: 'items', y, first, end: Math.min(block.end, first + this.columns) });
      }
    }
    return rows;
  }

  /** The plain layout's rendered rows: [first, end). */
  renderedRowSpan(scrollTop: number, viewportHeight: number): { first: number; end: number } {
    const firstRow = Math.floor(scrollTop / ROW_PITCH);
    const visibleRows = Math.ceil(viewportHeight / ROW_PITCH) + 1;
    return {
      first: Math.max(0, firstRow - OVERSCAN_ROWS),
      end: Math.min(this.rowCount, firstRow + visibleRows + OVERSCAN_ROWS),
    };
  }

  private blockOf(index: number): number {
    const blocks = this.blocks!;
    let lo = 0;
    let hi = blocks.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (blocks[mid].start <= index) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  /** The first block whose bottom lies at or below `y`. */
  private blockAt(y: number): number {
    const blocks = this.blocks!;
    let lo = 0;
    let hi = blocks.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const bottom = blocks[mid].top + headerOf(blocks[mid]) + blocks[mid].rows * ROW_PITCH;
      if (bottom < y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
}

/**
 * How many cells the rendered rows can hold at most: every row that can touch the band of the
 * viewport and its overscan, full. A row touches the band also with just its bottom or its top
 * edge, so a band whose edges fall on row boundaries touches one row more than it spans.
 */
export function cellPoolSize(columns: number, viewportHeight: number): number {
  return columns * (Math.floor(Math.max(0, viewportHeight) / ROW_PITCH) + 2 * OVERSCAN_ROWS + 2);
}

/** The index range [first, end) of the item rows among `rows`. */
export function indexSpan(rows: readonly LayoutRow[]): { first: number; end: number } | null {
  let first = Infinity;
  let end = -Infinity;
  for (const row of rows) {
    if (row.kind !== 'items') continue;
    first = Math.min(first, row.first);
    end = Math.max(end, row.end);
  }
  return end > first ? { first, end } : null;
}

/** Page numbers that hold the indices [first, end). */
export function pagesOf(first: number, end: number): number[] {
  const pages: number[] = [];
  if (end <= first) return pages;
  for (let p = Math.floor(first / PAGE_SIZE); p <= Math.floor((end - 1) / PAGE_SIZE); p++) pages.push(p);
  return pages;
}

/** Pages in the order to ask for them: nearest to the index at the middle of the view first. */
export function byDistance(pages: readonly number[], middleIndex: number): number[] {
  const distance = (p: number) => Math.abs(p * PAGE_SIZE + PAGE_SIZE / 2 - middleIndex);
  return [...pages].sort((a, b) => distance(a) - distance(b) || a - b);
}

/**
 * Maps the scroller's own positions onto the content's. Up to MAX_SCROLL_HEIGHT they are the same;
 * beyond, the scroller is capped and its range stretches linearly over the whole content, so the
 * bottom of the scroller shows the last row.
 */
export class ScrollScale {
  readonly scrollHeight: number;
  private readonly ratio: number;

  constructor(
    readonly contentHeight: number,
    readonly viewportHeight: number,
    maxHeight = MAX_SCROLL_HEIGHT,
  ) {
    this.scrollHeight = Math.min(contentHeight, maxHeight);
    const physicalRange = this.scrollHeight - viewportHeight;
    const virtualRange = contentHeight - viewportHeight;
    this.ratio = contentHeight > maxHeight && physicalRange > 0 ? virtualRange / physicalRange : 1;
  }

  get scaled(): boolean {
    return this.ratio !== 1;
  }

  toContent(scrollTop: number): number {
    return scrollTop * this.ratio;
  }

  toScroll(contentTop: number): number {
    return contentTop / this.ratio;
  }
}

/** The item whose month the date indicator names: the first of the row at the scroll position. */
export function indicatorIndex(scrollTop: number, columns: number, totalCount: number): number {
  return Math.min(Math.floor(scrollTop / ROW_PITCH) * columns, totalCount - 1);
}

/** The focus a navigation key moves to, or null when the key does not navigate. */
export function navigate(
  key: string,
  focus: number,
  totalCount: number,
  columns: number,
  viewportHeight: number,
): number | null {
  const last = totalCount - 1;
  const clamp = (i: number) => Math.max(0, Math.min(last, i));
  const page = columns * Math.floor(viewportHeight / ROW_PITCH);
  switch (key) {
    case 'ArrowRight':
      return clamp(focus + 1);
    case 'ArrowLeft':
      return clamp(focus - 1);
    case 'ArrowDown':
      return clamp(focus + columns);
    case 'ArrowUp':
      return clamp(focus - columns);
    case 'Home':
      return 0;
    case 'End':
      return last;
    case 'PageDown':
      return clamp(focus + page);
    case 'PageUp':
      return clamp(focus - page);
    default:
      return null;
  }
}

/** The scroll position that brings a cell into view, or null when it is already in view. */
export function scrollToReveal(cellTop: number, scrollTop: number, viewportHeight: number): number | null {
  const cellBottom = cellTop + CELL_SIZE;
  if (cellTop < scrollTop) return Math.max(0, cellTop - GAP);
  if (cellBottom > scrollTop + viewportHeight) return cellBottom - viewportHeight + GAP;
  return null;
}
