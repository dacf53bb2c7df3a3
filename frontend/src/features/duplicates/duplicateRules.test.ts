// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { bestKeeper, folderText, removedIds, similarityText, sizeText, thresholdLabel } from './duplicateRules';
import { duplicateGroup, duplicateMember as member } from '../../test/records';

describe('texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.0 MB'],
    [5 * 1024 * 1024 * 1024, '5120.0 MB'],
  ])('%i bytes read %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([
    [0, 'Threshold: 0 (exact only)'],
    [1, 'Threshold: 1 (strict)'],
    [2, 'Threshold: 2 (strict)'],
    [3, 'Threshold: 3 (moderate)'],
    [5, 'Threshold: 5 (moderate)'],
    [6, 'Threshold: 6 (loose)'],
    [10, 'Threshold: 10 (loose)'],
  ])('threshold %i is labelled %s', (threshold, label) => {
    expect(thresholdLabel(threshold)).toBe(label);
  });

  it.each([
    [0, null],
    [null, null],
    [0.874, '87% similar'],
    [1, '100% similar'],
  ])('a score of %s reads %s', (score, text) => {
    expect(similarityText(score)).toBe(text);
  });
});

describe('bestKeeper', () => {
  it.each([
    ['EXIF data before a favourite and a larger file', [member(1, { file_size: 900, is_favorite: true }), member(2, { has_exif: true })], 2],
    ['a favourite before a larger file', [member(1, { file_size: 900 }), member(2, { is_favorite: true })], 2],
    ['the largest file among equals', [member(1, { file_size: 100 }), member(2, { file_size: 300 }), member(3, { file_size: 200 })], 2],
    ['the last listed on a tie', [member(1), member(2), member(3, { file_size: 10 })], 2],
  ])('chooses %s', (_case, members, keeper) => {
    expect(bestKeeper(duplicateGroup(1, members))?.media_id).toBe(keeper);
  });
});

describe('removedIds', () => {
  it('leaves out the members whose file could not be deleted, by their path', () => {
    const groups = [duplicateGroup(1, [member(1), member(2), member(3)]), duplicateGroup(2, [member(4), member(5)])];
    const failed = ['/p/img3.jpg: Permission denied', '/p/img30.jpg: Permission denied'];
    expect([...removedIds([2, 3, 5], groups, failed)]).toEqual([2, 5]);
  });
});

describe('folderText', () => {
  const sources = [
    { path: '/home/me/Pictures', display_name: null },
    { path: '/home/me/Pictures/Card', display_name: 'Memory card' },
    { path: 'D:\\Photos\\', display_name: 'Photos' },
  ];
  it.each([
    ['/home/me/Pictures/IMG_0013.jpg', 'Pictures'],
    ['/home/me/Pictures/2024/Trip/IMG_0013.jpg', 'Pictures/2024/Trip'],
    ['/home/me/Pictures/Card/DCIM/IMG_0013.jpg', 'Memory card/DCIM'],
    ['/home/me/PicturesOld/IMG_0013.jpg', '/home/me/PicturesOld'],
    ['D:\\Photos\\2023\\IMG_0013.jpg', 'Photos/2023'],
  ])('%s lives in %s', (path, folder) => {
    expect(folderText(path, sources)).toBe(folder);
  });
});
