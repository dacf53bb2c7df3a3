// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { buildPlayOrder, following, step, timerLength, type OrderRules } from './playOrder';

const rules = (over: Partial<OrderRules> = {}): OrderRules => ({ count: 4, shuffle: false, loop: true, order: [0, 1, 2, 3], ...over });

describe('play order', () => {
  it('shuffles by Fisher–Yates with the given random numbers, and leaves the order alone otherwise', () => {
    expect(buildPlayOrder(4, false, () => 0)).toEqual([0, 1, 2, 3]);
    // j = 0 at every step: [1,2,3,0]
    expect(buildPlayOrder(4, true, () => 0)).toEqual([1, 2, 3, 0]);
    // j = i at every step: unchanged
    expect(buildPlayOrder(4, true, () => 0.999)).toEqual([0, 1, 2, 3]);
    expect(buildPlayOrder(0, true)).toEqual([]);
  });

  it.each([
    ['next in order', { index: 1, position: 0 }, rules(), 1, { index: 2, position: 0 }],
    ['next wraps with loop on', { index: 3, position: 0 }, rules(), 1, { index: 0, position: 0 }],
    ['no next at the end with loop off', { index: 3, position: 0 }, rules({ loop: false }), 1, null],
    ['previous wraps to the last', { index: 0, position: 0 }, rules(), -1, { index: 3, position: 0 }],
    ['no previous at the start with loop off', { index: 0, position: 0 }, rules({ loop: false }), -1, null],
    ['shuffled next follows the order', { index: 2, position: 0 }, rules({ shuffle: true, order: [2, 0, 3, 1] }), 1, { index: 0, position: 1 }],
    ['shuffled next wraps to position 0', { index: 1, position: 3 }, rules({ shuffle: true, order: [2, 0, 3, 1] }), 1, { index: 2, position: 0 }],
    ['shuffled previous wraps to the last position', { index: 2, position: 0 }, rules({ shuffle: true, order: [2, 0, 3, 1] }), -1, { index: 1, position: 3 }],
    ['one item with loop on shows itself again', { index: 0, position: 0 }, rules({ count: 1, order: [0] }), 1, { index: 0, position: 0 }],
  ] as const)('%s', (_, cursor, r, by, expected) => {
    expect(step(cursor, r, by)).toEqual(expected);
  });

  it('preloads up to three following indices, stopping at the end without loop', () => {
    expect(following({ index: 2, position: 0 }, rules())).toEqual([3, 0, 1]);
    expect(following({ index: 2, position: 0 }, rules({ loop: false }))).toEqual([3]);
  });

  it('never runs the advance timer below one second', () => {
    expect([0, -5000, 500, NaN, 3000, 7000].map(timerLength)).toEqual([1000, 1000, 1000, 1000, 3000, 7000]);
  });
});
