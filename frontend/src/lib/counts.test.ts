// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { counted } from './counts';

describe('counted', () => {
  it.each<[number, string, string | undefined, string]>([
    [0, 'item', undefined, '0 items'],
    [1, 'item', undefined, '1 item'],
    [2, 'item', undefined, '2 items'],
    [1500, 'item', undefined, `${(1500).toLocaleString()} items`],
    [1, 'match', 'matches', '1 match'],
    [3, 'match', 'matches', '3 matches'],
  ])('%d %s', (n, singular, plural, text) => {
    expect(counted(n, singular, plural)).toBe(text);
  });
});
