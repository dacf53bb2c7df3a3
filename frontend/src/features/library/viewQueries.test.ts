// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import { countOf, pageLoader, type PagedView } from './viewQueries';

const library: PagedView = {
  searchQuery: '',
  albumId: null,
  mediaType: null,
  favoritesOnly: false,
  tagId: null,
  sourceId: null,
  missingThumbnail: false,
  sortField: 'date_imported',
  sortDirection: 'desc',
};

beforeEach(() => {
  transport.reset();
  for (const command of ['get_media_page', 'get_media_page_filtered', 'search_media', 'get_album_media']) transport.on(command, []);
  for (const command of ['get_filtered_media_count', 'search_media_count', 'get_album_media_count']) transport.on(command, 7);
});

describe('the view queries', () => {
  // [case, what differs from the whole library, the command, its arguments]
  it.each<[string, Partial<PagedView>, string, Record<string, unknown>]>([
    ['the newest imports first', {}, 'get_media_page', { offset: 200, limit: 100 }],
    [
      'another order, unset filters left out',
      { sortField: 'date_taken' },
      'get_media_page_filtered',
      { offset: 200, limit: 100, sortField: 'date_taken', sortDirection: 'desc', favoritesOnly: false, missingThumbnail: false },
    ],
    [
      'the oldest imports first',
      { sortDirection: 'asc' },
      'get_media_page_filtered',
      { offset: 200, limit: 100, sortField: 'date_imported', sortDirection: 'asc', favoritesOnly: false, missingThumbnail: false },
    ],
    [
      'every filter',
      { mediaType: 'video', favoritesOnly: true, tagId: 4, sourceId: 2, missingThumbnail: true },
      'get_media_page_filtered',
      {
        offset: 200,
        limit: 100,
        sortField: 'date_imported',
        sortDirection: 'desc',
        mediaType: 'video',
        favoritesOnly: true,
        tagId: 4,
        sourceId: 2,
        missingThumbnail: true,
      },
    ],
    ['an album', { albumId: 4, mediaType: 'photo' }, 'get_album_media', { albumId: 4, offset: 200, limit: 100 }],
    [
      'a search, over an album',
      { searchQuery: 'beach', albumId: 4, mediaType: 'photo' },
      'search_media',
      { query: 'beach', offset: 200, limit: 100, mediaType: 'photo', favoritesOnly: false },
    ],
  ])('pages of %s come from %s', async (_, differences, command, args) => {
    await pageLoader({ ...library, ...differences })(200, 100);
    expect(transport.calls).toEqual([{ command, args }]);
  });

  it.each<[string, Partial<PagedView>, string, Record<string, unknown>]>([
    ['a search', { searchQuery: 'cat', albumId: 9 }, 'search_media_count', { query: 'cat', favoritesOnly: false }],
    ['an album', { albumId: 9, favoritesOnly: true }, 'get_album_media_count', { albumId: 9 }],
    ['a folder', { sourceId: 2 }, 'get_filtered_media_count', { sourceId: 2, favoritesOnly: false, missingThumbnail: false }],
  ])('the count of %s comes from %s', async (_, differences, command, args) => {
    expect(await countOf({ ...library, ...differences }, 100)).toBe(7);
    expect(transport.calls).toEqual([{ command, args }]);
  });

  it('counts the whole library without asking, whatever the order', async () => {
    expect(await countOf({ ...library, sortField: 'file_size' } as PagedView, 1234)).toBe(1234);
    expect(transport.calls).toEqual([]);
  });
});
