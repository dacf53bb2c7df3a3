import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';
import { mediaItem } from '../../test/records';
import type { SlideshowFile, SlideshowProfile } from '../../lib/api';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import Slideshow from './Slideshow.svelte';
import type { PlayerEnv } from './playerState.svelte';

const env: PlayerEnv = {
  loadImage: async () => {},
  requestFullscreen: async () => {},
  exitFullscreen: async () => {},
  isFullscreen: () => false,
  random: () => 0,
};

const file = (name: string): SlideshowFile => ({ path: `/p/${name}`, file_name: name, media_type: 'photo', file_size: 1, modified_at: null });

const profile: SlideshowProfile = {
  id: 1,
  name: 'p',
  folders: ['/p'],
  interval_seconds: 7,
  transition_type: 'fade',
  shuffle: false,
  include_videos: true,
  video_mute: true,
  created_at: '',
  updated_at: '',
};

beforeEach(() => {
  transport.reset();
  transport.on('get_cloud_status', { is_cloud: false, is_available: true, status: 'local' });
});
afterEach(() => cleanup());

describe('Slideshow', () => {
  it('shows a profile’s files with its settings: no speed marked for 7 s, the mute button and its hint', async () => {
    render(Slideshow, { show: true, folderMedia: [file('a.jpg'), file('b.jpg')], profile, env });
    const img = (await screen.findByRole('img')) as HTMLImageElement;
    expect(img.alt).toBe('a.jpg');
    expect(img.src).toContain('/_velvio/asset?path=%2Fp%2Fa.jpg');
    expect(screen.getByTestId('slideshow-counter').textContent).toBe('1 / 2');
    for (const s of ['3s', '5s', '10s', '15s', '30s']) expect(screen.getByRole('button', { name: s }).classList.contains('active')).toBe(false);
    expect(screen.getByTitle('Unmute (M)').classList.contains('active')).toBe(true);
    expect(screen.getByText('M: Mute')).toBeTruthy();
    expect(screen.getByTitle('Music (coming soon)').hasAttribute('disabled')).toBe(true);
    await fireEvent.click(screen.getByRole('button', { name: '10s' }));
    expect(screen.getByRole('button', { name: '10s' }).classList.contains('active')).toBe(true);
    await fireEvent.click(screen.getByTitle('Transition: fade'));
    expect(screen.getByTitle('Transition: slide').textContent?.trim()).toBe('Slide');
  });

  it('in library mode shows a video’s thumbnail with its badge and no mute button; Escape asks the page to close', async () => {
    transport.on('get_thumbnail_data', 'data:image/jpeg;base64,AAAA');
    const onClose = vi.fn();
    render(Slideshow, { show: true, items: [mediaItem(1, { media_type: 'video', file_name: 'clip.mp4' }), mediaItem(2)], onClose, env });
    await waitFor(() => expect((screen.getByRole('img') as HTMLImageElement).src).toBe('data:image/jpeg;base64,AAAA'));
    expect(screen.getByText('Video (showing thumbnail)')).toBeTruthy();
    expect(screen.queryByTitle(/Mute \(M\)/)).toBeNull();
    expect(screen.queryByText('M: Mute')).toBeNull();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('shows nothing while hidden and ignores the keys then', async () => {
    const onClose = vi.fn();
    render(Slideshow, { show: false, folderMedia: [file('a.jpg')], onClose, env });
    expect(screen.queryByTestId('slideshow')).toBeNull();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
  });
});
