// The order a slideshow plays in: the play order (shuffled or not), the next and previous index
// with or without wrapping, the items to preload, and the speeds offered.

export const SPEEDS = [3, 5, 10, 15, 30] as const;

/** The shortest time an item stays: a profile may hold 0 or less, which must not spin the timer. */
export const MIN_INTERVAL_MS = 1000;

/** The advance timer's length for an interval in milliseconds. */
export function timerLength(intervalMs: number): number {
  return Number.isFinite(intervalMs) && intervalMs >= MIN_INTERVAL_MS ? intervalMs : MIN_INTERVAL_MS;
}

/** 0..count-1; shuffled in place (Fisher–Yates) when `shuffle` is on. */
export function buildPlayOrder(count: number, shuffle: boolean, random: () => number = Math.random): number[] {
  const order = Array.from({ length: count }, (_, i) => i);
  if (shuffle) {
    for (let i = count - 1; i > 0; i--) {
      const j = Math.floor(random() * (i + 1));
      [order[i], order[j]] = [order[j], order[i]];
    }
  }
  return order;
}

/** Where a show stands: the current index and, while shuffling, the position in the play order. */
export interface Cursor {
  index: number;
  position: number;
}

export interface OrderRules {
  count: number;
  shuffle: boolean;
  loop: boolean;
  order: readonly number[];
}

/**
 * The cursor one step forward (`step` 1) or back (`step` -1), or null when there is none (the end
 * of the list with loop off).
 */
export function step(cursor: Cursor, rules: OrderRules, stepBy: 1 | -1): Cursor | null {
  const { count, shuffle, loop, order } = rules;
  if (count === 0) return null;
  if (shuffle && order.length > 0) {
    let position = cursor.position + stepBy;
    if (position < 0 || position >= order.length) {
      if (!loop) return null;
      position = position < 0 ? order.length - 1 : 0;
    }
    return { index: order[position], position };
  }
  let index = cursor.index + stepBy;
  if (index < 0 || index >= count) {
    if (!loop) return null;
    index = index < 0 ? count - 1 : 0;
  }
  return { index, position: cursor.position };
}

/** Up to `n` indices that follow the cursor, by the rules of the next index. */
export function following(cursor: Cursor, rules: OrderRules, n = 3): number[] {
  const out: number[] = [];
  let at: Cursor | null = cursor;
  for (let i = 0; i < n; i++) {
    at = at && step(at, rules, 1);
    if (!at) break;
    out.push(at.index);
  }
  return out;
}
