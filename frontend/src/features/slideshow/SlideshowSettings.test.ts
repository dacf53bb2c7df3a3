import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';
import { album, source } from '../../test/records';
import type { NewSlideshowProfile, SlideshowFile, SlideshowProfile } from '../../lib/api';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import SlideshowSettings from './SlideshowSettings.svelte';
import { shortName, sourceSummary } from './sourceRules';

const file = (path: string): SlideshowFile => ({ path, file_name: shortName(path), media_type: 'photo', file_size: 1, modified_at: null });

/** A back end that keeps the profiles that create, update and delete leave. */
function backEnd(initial: SlideshowProfile[] = []) {
  let profiles = [...initial];
  let next = 100;
  transport.on('get_slideshows', () => [...profiles].sort((a, b) => (a.name < b.name ? -1 : 1)));
  transport.on('get_sources', [source(1, '/home/ann/Pictures/Holiday', { display_name: 'Summer', item_count: 12 })]);
  transport.on('get_albums', [album(3, 'Best of')]);
  transport.on('create_slideshow', ({ profile }: Record<string, unknown>) => {
    const p = profile as NewSlideshowProfile;
    profiles.push({ ...(p as SlideshowProfile), id: next, created_at: '', updated_at: '' });
    return next++;
  });
  transport.on('update_slideshow', ({ id, updates }: Record<string, unknown>) => {
    profiles = profiles.map((p) => (p.id === id ? { ...p, ...(updates as object) } : p));
    return null;
  });
  transport.on('delete_slideshow', ({ id }: Record<string, unknown>) => {
    profiles = profiles.filter((p) => p.id !== id);
    return null;
  });
  return () => profiles;
}

const saved = (id: number, name: string, folders: string[], over: Partial<SlideshowProfile> = {}): SlideshowProfile => ({
  id,
  name,
  folders,
  interval_seconds: 10,
  transition_type: 'slide',
  shuffle: false,
  include_videos: false,
  video_mute: true,
  created_at: '',
  updated_at: '',
  ...over,
});

function open() {
  const props = { show: true, onClose: vi.fn(), onPlay: vi.fn(), onPlayCurrentView: vi.fn() };
  render(SlideshowSettings, props);
  return props;
}

const banner = () => screen.queryByRole('alert')?.textContent ?? null;
const button = (name: string | RegExp) => screen.getByRole('button', { name });

beforeEach(() => transport.reset());
afterEach(() => cleanup());

describe('source rules', () => {
  it.each([
    [[], 'No sources'],
    [['/a'], '1 folder'],
    [['/a', '/b', 'album:2'], '2 folders, 1 album'],
    [['album:1', 'album:2'], '2 albums'],
  ])('%j reads "%s"', (folders, text) => expect(sourceSummary(folders)).toBe(text));

  it('shortens paths at either slash', () => {
    expect(['/home/ann/Trip', 'C:\\Photos\\Cats', 'plain', '/'].map(shortName)).toEqual(['Trip', 'Cats', 'plain', '/']);
  });
});

describe('SlideshowSettings', () => {
  it('makes a new profile from the defaults, a library folder, an album and picked folders', async () => {
    const profiles = backEnd();
    let picks = 0;
    transport.on('pick_slideshow_folders', () => (++picks === 2 ? [] : ['/mnt/b', '/home/ann/Pictures/Holiday', '/mnt/b']));
    open();
    await screen.findByText('No slideshows yet.', { exact: false });

    await fireEvent.click(button('+ New'));
    const name = screen.getByPlaceholderText('My Slideshow') as HTMLInputElement;
    expect(name.value).toBe('New Slideshow');
    expect(screen.getByRole('heading', { name: 'New Slideshow' })).toBeTruthy();
    const [shuffle, videos, mute] = ['Shuffle', 'Include Videos', 'Mute Videos'].map((l) => screen.getByLabelText(l) as HTMLInputElement);
    expect([shuffle.checked, videos.checked, mute.checked]).toEqual([true, true, false]);
    expect(button('5s').classList.contains('active')).toBe(true);
    expect(button('Fade').classList.contains('active')).toBe(true);

    await fireEvent.click(await screen.findByLabelText(/Summer/));
    await fireEvent.click(screen.getByRole('tab', { name: 'Albums' }));
    await fireEvent.click(screen.getByLabelText(/Best of/));
    await fireEvent.click(screen.getByRole('tab', { name: 'Browse' }));
    await fireEvent.click(button('+ Add Folder'));
    await waitFor(() => expect(screen.getByTestId('selected-sources').textContent).toContain('Selected (3):'));
    // The library folder that came back from the picker is not listed twice, nor under Browse.
    expect(screen.getAllByTitle('/mnt/b')).toHaveLength(2);
    // A closed picker adds nothing and shows no error.
    await fireEvent.click(button('+ Add Folder'));
    await waitFor(() => expect(transport.callsOf('pick_slideshow_folders')).toHaveLength(2));
    expect(banner()).toBeNull();

    await fireEvent.click(button('15s'));
    await fireEvent.click(button('Slide'));
    await fireEvent.input(name, { target: { value: '  Summer trip  ' } });
    await fireEvent.click(button('Save'));
    await screen.findByText('Summer trip');
    expect(transport.callsOf('create_slideshow')).toEqual([
      {
        profile: {
          name: 'Summer trip',
          folders: ['/home/ann/Pictures/Holiday', 'album:3', '/mnt/b'],
          interval_seconds: 15,
          transition_type: 'slide',
          shuffle: true,
          include_videos: true,
          video_mute: false,
        },
      },
    ]);
    expect(screen.queryByPlaceholderText('My Slideshow')).toBeNull();
    expect(screen.getByText('2 folders, 1 album')).toBeTruthy();
    expect(profiles()).toHaveLength(1);
  });

  it('refuses a profile without a name or a source, and shows what the back end says', async () => {
    backEnd();
    open();
    await fireEvent.click(await screen.findByRole('button', { name: '+ New' }));
    const name = screen.getByPlaceholderText('My Slideshow');
    await fireEvent.input(name, { target: { value: '   ' } });
    await fireEvent.click(button('Save'));
    expect(banner()).toBe('Name is required');
    await fireEvent.input(name, { target: { value: 'x' } });
    await fireEvent.click(button('Save'));
    expect(banner()).toBe('At least one source is required');

    transport.on('pick_slideshow_folders', ['/p']);
    transport.on('create_slideshow', () => {
      throw 'Failed to create slideshow: disk I/O error';
    });
    await fireEvent.click(screen.getByRole('tab', { name: 'Browse' }));
    await fireEvent.click(button('+ Add Folder'));
    expect(await screen.findAllByTitle('/p')).toHaveLength(2);
    await fireEvent.click(button('Save'));
    await waitFor(() => expect(banner()).toBe('Failed to create slideshow: disk I/O error'));
    expect(screen.getByPlaceholderText('My Slideshow')).toBeTruthy();
  });

  it('plays the saved profile, folders first and then each album, whatever the editor holds', async () => {
    backEnd([saved(7, 'Trip', ['/a', 'album:3', '/b', 'album:9'])]);
    transport.on('scan_slideshow_folders', [file('/a/1.jpg'), file('/b/2.jpg')]);
    transport.on('get_album_slideshow_media', ({ albumId }: Record<string, unknown>) => [file(`/album/${albumId}.jpg`)]);
    const props = open();
    await fireEvent.click(await screen.findByText('Trip'));
    await fireEvent.input(screen.getByPlaceholderText('My Slideshow'), { target: { value: 'Unsaved' } });
    await fireEvent.click(button('Play slideshow Trip'));
    await waitFor(() => expect(props.onPlay).toHaveBeenCalled());
    expect(transport.callsOf('scan_slideshow_folders')).toEqual([{ folders: ['/a', '/b'], includeVideos: false }]);
    expect(transport.callsOf('get_album_slideshow_media')).toEqual([
      { albumId: 3, includeVideos: false },
      { albumId: 9, includeVideos: false },
    ]);
    expect(props.onPlay).toHaveBeenCalledWith(7, ['/a/1.jpg', '/b/2.jpg', '/album/3.jpg', '/album/9.jpg'].map(file));
    expect(props.onClose).toHaveBeenCalled();
  });

  it('does not play a profile whose sources hold nothing, and names a vanished album by its id', async () => {
    backEnd([saved(7, 'Empty', ['album:42'])]);
    transport.on('get_album_slideshow_media', []);
    const props = open();
    await fireEvent.click(await screen.findByRole('button', { name: 'Play slideshow Empty' }));
    await waitFor(() => expect(banner()).toBe('No media files found in selected sources'));
    expect(props.onPlay).not.toHaveBeenCalled();
    await fireEvent.click(screen.getByText('Empty'));
    await waitFor(() => expect(screen.getByTestId('selected-sources').textContent).toContain('Album #42'));
  });

  it('deletes after confirming, closing the editor that held the profile', async () => {
    backEnd([saved(7, 'Trip', ['/a']), saved(8, 'Zoo', ['/z'])]);
    open();
    await fireEvent.click(await screen.findByText('Trip'));
    expect(screen.getByRole('heading', { name: 'Edit Slideshow' })).toBeTruthy();
    await fireEvent.click(button('Delete Trip'));
    const confirm = screen.getByRole('dialog', { name: 'Delete Slideshow?' });
    expect(confirm.textContent).toContain('Are you sure you want to delete "Trip"?');
    await fireEvent.click(within(confirm).getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Delete Slideshow?' })).toBeNull());
    expect(transport.callsOf('delete_slideshow')).toEqual([{ id: 7 }]);
    expect(screen.queryByText('Trip')).toBeNull();
    expect(screen.queryByPlaceholderText('My Slideshow')).toBeNull();
  });

  it('plays the current view and closes; Escape leaves the editor before it closes the dialog', async () => {
    backEnd([saved(7, 'Trip', ['/a'])]);
    const props = open();
    await fireEvent.click(await screen.findByText('Trip'));
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByPlaceholderText('My Slideshow')).toBeNull();
    expect(props.onClose).not.toHaveBeenCalled();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(props.onClose).toHaveBeenCalledTimes(1);
    await fireEvent.click(button('Play Current View'));
    expect(props.onPlayCurrentView).toHaveBeenCalled();
    expect(props.onClose).toHaveBeenCalledTimes(2);
  });
});
