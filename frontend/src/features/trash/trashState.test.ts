// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';
import type { TrashedMedia } from '../../lib/api';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import { TrashState } from './trashState.svelte';

const trashed = (id: number): TrashedMedia => ({
  id,
  file_name: `f${id}.jpg`,
  file_path: `/p/f${id}.jpg`,
  media_type: 'photo',
  date_taken: null,
  deleted_at: '2024-05-01 12:00:00',
  thumbnail_generated: true,
});

/** A trash of the ids given, served a page at a time; restore and delete take items out of it. */
function trashOf(ids: number[]) {
  let held = [...ids];
  transport.on('get_trashed_media', ({ offset, limit }: Record<string, unknown>) =>
    held.slice(offset as number, (offset as number) + (limit as number)).map(trashed),
  );
  transport.on('get_trash_count', () => held.length);
  transport.on('get_thumbnail_data', ({ mediaId }: Record<string, unknown>) => {
    if (mediaId === 2) throw 'Thumbnail not found';
    return `data:image/jpeg;base64,${mediaId}`;
  });
  const remove = (gone: unknown) => (held = held.filter((id) => !(gone as number[]).includes(id)));
  transport.on('restore_media_items', ({ mediaIds }: Record<string, unknown>) => {
    remove(mediaIds);
    return { count: (mediaIds as number[]).length, errors: [] };
  });
  transport.on('empty_trash', () => {
    const count = held.length;
    held = [];
    return { count, errors: [] };
  });
}

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
const flush = () => new Promise((r) => setTimeout(r, 0));

let trash: TrashState;

beforeEach(() => {
  transport.reset();
  trash = new TrashState();
});

describe('loading', () => {
  it('loads the page and the count together, then every thumbnail of the page, skipping failures', async () => {
    trashOf([1, 2, 3]);
    await trash.load();
    expect(trash.items.map((i) => i.id)).toEqual([1, 2, 3]);
    expect(trash.total).toBe(3);
    expect(trash.loading).toBe(false);
    expect(transport.callsOf('get_trashed_media')).toEqual([{ offset: 0, limit: 100 }]);
    await flush();
    expect([...trash.thumbnails.keys()].sort()).toEqual([1, 3]);
  });

  it('a failure shows its text in place of the grid; trying again clears it', async () => {
    transport.on('get_trashed_media', () => {
      throw 'Database error: disk I/O error';
    });
    transport.on('get_trash_count', 0);
    await trash.load();
    expect(trash.error).toBe('Failed to load trash: Database error: disk I/O error');
    expect(trash.loading).toBe(false);

    trashOf([1]);
    await trash.load();
    expect(trash.error).toBeNull();
    expect(trash.items).toHaveLength(1);
  });
});

describe('pager', () => {
  it.each([
    [100, false, null],
    [101, true, { first: 1, last: 100 }],
  ])('a trash of %i items shows a pager: %s', async (total, pager, bounds) => {
    trashOf(range(1, total));
    await trash.load();
    expect(trash.hasPager).toBe(pager);
    if (bounds) expect({ first: trash.first, last: trash.last }).toEqual(bounds);
  });

  it('the second page of 101 holds the last item; Previous and Next stop at the ends', async () => {
    trashOf(range(1, 101));
    await trash.load();
    expect([trash.hasPrevious, trash.hasNext]).toEqual([false, true]);
    await trash.next();
    expect(trash.items.map((i) => i.id)).toEqual([101]);
    expect({ first: trash.first, last: trash.last, total: trash.total }).toEqual({ first: 101, last: 101, total: 101 });
    expect([trash.hasPrevious, trash.hasNext]).toEqual([true, false]);
    await trash.previous();
    expect(trash.offset).toBe(0);
  });

  it('a page emptied by a restore steps back to the last page that holds items', async () => {
    trashOf(range(1, 101));
    await trash.load();
    await trash.next();
    trash.toggle(101);
    await trash.restore();
    expect(trash.offset).toBe(0);
    expect(trash.items).toHaveLength(100);
    expect(trash.hasPager).toBe(false);
  });
});

describe('selection and restore', () => {
  it('keeps clicks across pages and restores both pages’ selections', async () => {
    trashOf(range(1, 150));
    await trash.load();
    trash.toggle(3);
    trash.toggle(4);
    trash.toggle(4);
    await trash.next();
    trash.toggle(120);
    await trash.restore();
    expect(transport.callsOf('restore_media_items')).toEqual([{ mediaIds: [3, 120] }]);
    expect(trash.selected.size).toBe(0);
    expect(trash.total).toBe(148);
  });

  it('"Select All" takes the page alone, and reads "Deselect All" once the page is selected', async () => {
    trashOf(range(1, 150));
    await trash.load();
    await trash.next();
    trash.toggle(101);
    await trash.previous();
    trash.toggle(1);
    expect(trash.allOnPageSelected).toBe(false);
    trash.toggleAll();
    expect([...trash.selected]).toEqual(range(1, 100));
    expect(trash.allOnPageSelected).toBe(true);
    trash.toggleAll();
    expect(trash.selected.size).toBe(0);
  });

  it('an empty page is never all selected', async () => {
    trashOf([]);
    await trash.load();
    expect(trash.allOnPageSelected).toBe(false);
  });

  it('a failed restore shows its text', async () => {
    trashOf([1, 2]);
    await trash.load();
    transport.on('restore_media_items', () => {
      throw 'Database error: locked';
    });
    trash.toggle(1);
    await trash.restore();
    expect(trash.error).toBe('Failed to restore items: Database error: locked');
    expect(trash.busy).toBe(false);
  });
});

describe('delete from disk', () => {
  it('counts deleted and failed files and lists the first three failures', async () => {
    trashOf(range(1, 7));
    await trash.load();
    transport.on('delete_from_disk', {
      deleted: 3,
      failed: ['/p/f4.jpg: Permission denied', '/p/f5.jpg: Permission denied', '/p/f6.jpg: Busy', '/p/f7.jpg: Busy'],
    });
    trash.toggleAll();
    trash.confirmDeleteOpen = true;
    await trash.deleteSelected();
    expect(transport.callsOf('delete_from_disk')).toEqual([{ mediaIds: range(1, 7) }]);
    expect(trash.error).toBe(
      'Deleted 3 files. Failed to delete 4: /p/f4.jpg: Permission denied; /p/f5.jpg: Permission denied; /p/f6.jpg: Busy...',
    );
    expect(trash.confirmDeleteOpen).toBe(false);
    expect(trash.selected.size).toBe(0);
    expect(transport.callsOf('get_trashed_media')).toHaveLength(2);
  });

  it('a refused deletion shows its text and leaves the confirmation open', async () => {
    trashOf([1]);
    await trash.load();
    transport.on('delete_from_disk', () => {
      throw 'Database error: locked';
    });
    trash.toggle(1);
    trash.confirmDeleteOpen = true;
    await trash.deleteSelected();
    expect(trash.error).toBe('Failed to delete items: Database error: locked');
    expect(trash.confirmDeleteOpen).toBe(true);
    expect(trash.busy).toBe(false);
  });
});

describe('empty trash', () => {
  it('empties, closes the confirmation and shows the empty trash', async () => {
    trashOf([1, 2]);
    await trash.load();
    trash.confirmEmptyOpen = true;
    await trash.empty();
    expect(trash.confirmEmptyOpen).toBe(false);
    expect([trash.total, trash.items.length]).toEqual([0, 0]);
  });

  it('a failure shows its text and leaves the confirmation open', async () => {
    trashOf([1]);
    await trash.load();
    transport.on('empty_trash', () => {
      throw 'Database error: full';
    });
    trash.confirmEmptyOpen = true;
    await trash.empty();
    expect(trash.error).toBe('Failed to empty trash: Database error: full');
    expect(trash.confirmEmptyOpen).toBe(true);
  });
});
