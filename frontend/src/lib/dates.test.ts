// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { catalogueTime, localTime } from './dates';

describe('catalogue date texts', () => {
  it.each([
    ['2024-03-01 10:20:30', Date.UTC(2024, 2, 1, 10, 20, 30)],
    ['2024-03-01T10:20:30', Date.UTC(2024, 2, 1, 10, 20, 30)],
    ['2024-03-01', Date.UTC(2024, 2, 1)],
  ])('a catalogue stamp %s is UTC', (text, utc) => {
    expect(catalogueTime(text)?.getTime()).toBe(utc);
  });

  it('a camera date is read as local time', () => {
    const taken = localTime('2023-01-02 08:09:10')!;
    expect([taken.getFullYear(), taken.getMonth(), taken.getDate(), taken.getHours(), taken.getMinutes()]).toEqual([
      2023, 0, 2, 8, 9,
    ]);
  });

  it.each(['', 'yesterday', '01.02.2023', '2023:01:02 08:09:10'])('%j is no date', (text) => {
    expect(catalogueTime(text)).toBeNull();
    expect(localTime(text)).toBeNull();
  });
});
