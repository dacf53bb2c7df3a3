import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { transport } from '../test/fakeTransport';
import { album, source, tag } from '../test/records';

vi.mock('../lib/framework', async () => (await import('../test/fakeTransport')).fakeFramework());

import type { SyncStatus } from '../lib/api';
import { albums, favoritesOnly, libraryVersion, selectedAlbum, selectedSource, selectedTag, sources, syncStatus, tags } from '../lib/stores';
import Sidebar from './Sidebar.svelte';
import { notices } from '../lib/notices.svelte';

const folder = source(3, '/home/me/Pictures/2024', { watch_enabled: true, item_count: 12 });

beforeEach(() => {
  transport.reset();
  sources.set([folder]);
  albums.set([album(1, 'Trip', { item_count: 2 })]);
  tags.set([tag(7, 'Family', { color: '#ff0000', item_count: 1 }), tag(8, 'Work', { item_count: 1 })]);
  for (const store of [selectedAlbum, selectedTag, selectedSource]) store.set(null);
  favoritesOnly.set(false);
  syncStatus.set(null);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function renderSidebar(onOpenSyncSettings = vi.fn(), onRefreshTrashCount = vi.fn()) {
  return render(Sidebar, {
    trashCount: 4,
    onRefreshTrashCount,
    onOpenSyncSettings,
    onRescanBanner: vi.fn(),
  });
}

const syncState = (running: boolean, connected: boolean, last_error: string | null = null): SyncStatus => ({
  running,
  connected,
  last_error,
  last_change_id: 0,
  sync_enabled: running,
});

const row = (name: string) => screen.getByText(name).closest('button') as HTMLElement;

describe('Sidebar', () => {
  it('"Favorites" shows the favourites of the whole library and is highlighted while they are shown', async () => {
    renderSidebar();
    await fireEvent.click(row('Trip'));
    await fireEvent.click(row('Favorites'));
    expect(get(favoritesOnly)).toBe(true);
    expect(get(selectedAlbum)).toBeNull();
    expect(row('Favorites').classList.contains('active')).toBe(true);
    expect(row('All Media').classList.contains('active')).toBe(false);
    await fireEvent.click(row('All Media'));
    expect(get(favoritesOnly)).toBe(false);
    expect(row('Favorites').classList.contains('active')).toBe(false);
  });

  it('lists folders, albums and tags with their counts and the trash badge', () => {
    renderSidebar();
    expect(row('2024').textContent).toContain('12');
    expect(row('2024').querySelector('[title="Watching for changes"]')).toBeTruthy();
    expect(row('Trip').textContent).toContain('2');
    expect(screen.getByTestId('trash-badge').textContent).toBe('4');
    expect(row('All Media').classList.contains('active')).toBe(true);
  });

  it('choosing a tag keeps the folder; "All Media" clears all three', async () => {
    renderSidebar();
    await fireEvent.click(row('2024'));
    await fireEvent.click(row('Trip'));
    await fireEvent.click(row('Family'));
    expect(get(selectedSource)?.id).toBe(3);
    expect(get(selectedAlbum)).toBeNull();
    expect(get(selectedTag)?.id).toBe(7);
    expect(row('All Media').classList.contains('active')).toBe(false);
    await fireEvent.click(row('All Media'));
    expect([get(selectedSource), get(selectedAlbum), get(selectedTag)]).toEqual([null, null, null]);
  });

  it('opens the context menus at the pointer and closes them on a click elsewhere', async () => {
    renderSidebar();
    await fireEvent.contextMenu(row('2024'), { clientX: 30, clientY: 40 });
    const menu = screen.getByRole('menu');
    expect(menu.style.left).toBe('30px');
    expect(screen.getAllByRole('menuitem').map((b) => b.textContent)).toEqual(['Rescan Folder', 'Settings...', 'Remove Folder']);
    await fireEvent.click(menu);
    expect(screen.queryByRole('menu')).toBeTruthy();
    await fireEvent.click(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('the menu of a tag that left the list has no "Edit Tag"', async () => {
    renderSidebar();
    await fireEvent.contextMenu(row('Work'));
    expect(screen.getAllByRole('menuitem').map((b) => b.textContent)).toEqual(['Edit Tag', 'Delete Tag']);
    tags.set([tag(7, 'Family', { color: '#ff0000' })]);
    await Promise.resolve();
    expect(screen.getAllByRole('menuitem').map((b) => b.textContent)).toEqual(['Delete Tag']);
  });

  it('takes a drop of media on an album', async () => {
    transport.on('add_to_album', 2);
    transport.on('get_albums', []);
    renderSidebar();
    const dataTransfer = { getData: () => '{"type":"media-items","mediaIds":[5,6]}', dropEffect: 'none' };
    await fireEvent.dragOver(row('Trip'), { dataTransfer });
    expect(row('Trip').classList.contains('drop-target')).toBe(true);
    expect(dataTransfer.dropEffect).toBe('copy');
    await fireEvent.drop(row('Trip'), { dataTransfer });
    expect(row('Trip').classList.contains('drop-target')).toBe(false);
    expect(transport.callsOf('add_to_album')).toEqual([{ albumId: 1, mediaIds: [5, 6] }]);
  });

  it.each([
    ['no status is known', null, 'Sync Off', 'var(--warning)'],
    ['sync is stopped', syncState(false, false), 'Sync Off', 'var(--warning)'],
    ['sync is stopped after a connection', syncState(false, true), 'Sync Off', 'var(--warning)'],
    ['sync runs unconnected', syncState(true, false), 'Waiting for the server...', 'var(--warning)'],
    ['sync runs connected', syncState(true, true), 'Syncing', 'var(--success)'],
  ])('while %s the foot reads %s', (_case, status, word, colour) => {
    syncStatus.set(status);
    renderSidebar();
    const foot = screen.getByTestId('sync-status-row');
    expect(foot.textContent).toContain(word);
    expect((foot.querySelector('.dot') as HTMLElement).style.background).toBe(colour);
  });

  it('the foot shows the last sync error, and its link opens the sync settings', async () => {
    syncStatus.set(syncState(true, false, 'Network error: timed out'));
    const onOpenSyncSettings = vi.fn();
    renderSidebar(onOpenSyncSettings);
    expect(screen.getByTestId('sync-status-row').textContent).toContain('Network error: timed out');
    await fireEvent.click(screen.getByRole('button', { name: 'Sync Settings' }));
    expect(onOpenSyncSettings).toHaveBeenCalledOnce();
  });

  it('keeps Create disabled for a name of blanks', async () => {
    renderSidebar();
    await fireEvent.click(screen.getByTitle('Create album'));
    const create = screen.getByRole('button', { name: 'Create' }) as HTMLButtonElement;
    await fireEvent.input(screen.getByPlaceholderText('Album name'), { target: { value: '   ' } });
    expect(create.disabled).toBe(true);
    await fireEvent.input(screen.getByPlaceholderText('Album name'), { target: { value: 'Beach' } });
    expect(create.disabled).toBe(false);
  });

  it('the trash row opens the trash view; closing it recounts the trash and reloads the library', async () => {
    transport.on('get_trashed_media', []);
    transport.on('get_trash_count', 0);
    const onRefreshTrashCount = vi.fn();
    renderSidebar(vi.fn(), onRefreshTrashCount);
    const version = get(libraryVersion);
    await fireEvent.click(row('Trash'));
    await screen.findByText('Trash is empty');
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.queryByText('Trash is empty')).toBeNull();
    expect(onRefreshTrashCount).toHaveBeenCalledOnce();
    expect(get(libraryVersion)).toBe(version + 1);
  });

  it('"Settings..." opens the folder settings; a rename there shows in the folder row', async () => {
    transport.on('update_source', null);
    transport.on('get_sources', () => [{ ...folder, display_name: 'Holiday' }]);
    renderSidebar();
    await fireEvent.contextMenu(row('2024'));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Settings...' }));
    const name = screen.getByPlaceholderText('2024');
    await fireEvent.input(name, { target: { value: 'Holiday' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Folder Settings' })).toBeNull());
    expect(row('Holiday').textContent).toContain('12');
  });

  it('"Remove Folder" in the folder settings closes them and removes the folder', async () => {
    transport.on('delete_source', null);
    transport.on('get_sources', []);
    renderSidebar();
    await fireEvent.contextMenu(row('2024'));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Settings...' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Remove Folder' }));
    expect(screen.queryByRole('dialog', { name: 'Folder Settings' })).toBeNull();
    expect(transport.callsOf('delete_source')).toEqual([{ sourceId: 3 }]);
    expect(await screen.findByText('No folders added')).toBeTruthy();
  });

  it('"+" opens the tag editor; a name another tag has keeps it open and says the name is taken', async () => {
    transport.on('create_tag', () => {
      throw 'Failed to create tag: UNIQUE constraint failed: tags.name';
    });
    renderSidebar();
    await fireEvent.click(screen.getByTitle('Create tag'));
    const editor = screen.getByRole('dialog', { name: 'Create Tag' });
    await fireEvent.input(screen.getByPlaceholderText('Enter tag name'), { target: { value: 'family' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    expect((await screen.findByRole('alert')).textContent).toBe('A tag named "family" already exists');
    expect(editor.isConnected).toBe(true);

    transport.on('create_tag', 9);
    transport.on('get_tags', () => [...get(tags), tag(9, 'Holiday', { color: '#3b82f6' })]);
    await fireEvent.input(screen.getByPlaceholderText('Enter tag name'), { target: { value: 'Holiday' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(transport.callsOf('create_tag').at(-1)).toEqual({ tag: { name: 'Holiday', color: '#3b82f6' } });
    expect(row('Holiday')).toBeTruthy();
  });

  it('"Edit Tag" renames the tag, in the list and in the selection, and sends only what changed', async () => {
    transport.on('update_tag', null);
    transport.on('get_tags', () => [tag(7, 'Kin', { color: '#ff0000', item_count: 1 }), tag(8, 'Work', { item_count: 1 })]);
    selectedTag.set(get(tags)[0]);
    renderSidebar();
    await fireEvent.contextMenu(row('Family'));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Edit Tag' }));
    const name = screen.getByPlaceholderText('Enter tag name') as HTMLInputElement;
    expect(name.value).toBe('Family');
    await fireEvent.input(name, { target: { value: 'Kin' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    // The colour was not changed here: sent as shown, it could undo another PC's recolour not yet seen.
    expect(transport.callsOf('update_tag')).toEqual([{ tagId: 7, updates: { name: 'Kin' } }]);
    expect(row('Kin').classList.contains('active')).toBe(true);
    expect(get(selectedTag)).toMatchObject({ id: 7, name: 'Kin' });
  });

  it('the tag editor\'s delete removes the tag it edits; a failure stays in the editor', async () => {
    vi.spyOn(notices, 'ask').mockResolvedValue(true);
    renderSidebar();
    await fireEvent.contextMenu(row('Work'));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Edit Tag' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Command delete_tag not found');

    transport.on('delete_tag', null);
    transport.on('get_tags', () => get(tags).filter((t) => t.id !== 8));
    await fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(transport.callsOf('delete_tag').at(-1)).toEqual({ tagId: 8 });
    expect(screen.queryByText('Work')).toBeNull();
  });
});
