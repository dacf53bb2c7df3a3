// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';
import { mediaItem } from '../../test/records';
import type { SlideshowFile, SlideshowProfile } from '../../lib/api';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import { PlayerState, type PlayerEnv } from './playerState.svelte';

const file = (name: string, media_type = 'photo'): SlideshowFile => ({
  path: `/pics/${name}`,
  file_name: name,
  media_type,
  file_size: 1,
  modified_at: null,
});

const profile = (over: Partial<SlideshowProfile> = {}): SlideshowProfile => ({
  id: 1,
  name: 'p',
  folders: ['/pics'],
  interval_seconds: 5,
  transition_type: 'fade',
  shuffle: false,
  include_videos: true,
  video_mute: false,
  created_at: '',
  updated_at: '',
  ...over,
});

function env(over: Partial<PlayerEnv> = {}): PlayerEnv {
  return {
    loadImage: async () => {},
    requestFullscreen: async () => {},
    exitFullscreen: async () => {},
    isFullscreen: () => false,
    random: () => 0,
    ...over,
  };
}

/** A file-mode show of `files` with the profile's settings, started and settled. */
async function fileShow(files: SlideshowFile[], over: Partial<SlideshowProfile> = {}, e = env()) {
  const player = new PlayerState(e);
  player.start({ items: [], folderMedia: files, profile: profile(over), startIndex: 0 });
  await vi.advanceTimersByTimeAsync(0);
  return player;
}

beforeEach(() => {
  vi.useFakeTimers();
  transport.reset();
  transport.on('get_cloud_status', { is_cloud: false, is_available: true, status: 'local' });
});
afterEach(() => vi.useRealTimers());

describe('PlayerState', () => {
  it('plays a profile interval of 0 or less at one second instead of spinning', async () => {
    for (const seconds of [0, -3]) {
      const player = await fileShow([file('a.jpg'), file('b.jpg'), file('c.jpg')], { interval_seconds: seconds });
      await vi.advanceTimersByTimeAsync(999);
      expect(player.index).toBe(0);
      await vi.advanceTimersByTimeAsync(1 + 300);
      expect(player.index).toBe(1);
      expect(player.src).toBe('/_velvio/asset?path=%2Fpics%2Fb.jpg');
      player.stop();
    }
  });

  it('takes the profile settings at start and stops on the last item when loop is off', async () => {
    const player = await fileShow([file('a.jpg'), file('b.jpg')], { interval_seconds: 3, transition_type: 'slide', video_mute: true });
    expect([player.intervalMs, player.transition, player.muted, player.loop, player.playing]).toEqual([3000, 'slide', true, true, true]);
    player.toggleLoop();
    await vi.advanceTimersByTimeAsync(3300);
    expect(player.index).toBe(1);
    await vi.advanceTimersByTimeAsync(3300);
    expect([player.index, player.playing]).toEqual([1, false]);
    player.togglePlay(); // play again: halts again after one interval
    await vi.advanceTimersByTimeAsync(3300);
    expect([player.index, player.playing]).toEqual([1, false]);
  });

  it('never starts the timer for a single item, and starts a shuffled show at the first entry of the order', async () => {
    const single = await fileShow([file('a.jpg')], { interval_seconds: 1 });
    await vi.advanceTimersByTimeAsync(5000);
    expect(transport.callsOf('probe_video_by_path')).toHaveLength(0);
    expect(single.index).toBe(0);

    const player = new PlayerState(env({ random: () => 0 }));
    player.start({ items: [], folderMedia: [file('a.jpg'), file('b.jpg'), file('c.jpg')], profile: profile({ shuffle: true }), startIndex: 2 });
    expect(player.order).toEqual([1, 2, 0]);
    expect(player.index).toBe(1);
  });

  it('shows a "video" that probes as a still picture and moves on after the interval', async () => {
    transport.on('probe_video_by_path', { is_real_video: false, codec: null, can_play_native: false });
    const player = await fileShow([file('still.mp4', 'video'), file('b.jpg')], { interval_seconds: 3 });
    expect([player.currentIsVideo, player.src]).toEqual([false, '/_velvio/asset?path=%2Fpics%2Fstill.mp4']);
    await vi.advanceTimersByTimeAsync(3300);
    expect(player.index).toBe(1);
  });

  it('skips a video the window cannot play while playing, and only logs it while paused', async () => {
    const log = vi.spyOn(console, 'debug').mockImplementation(() => {});
    transport.on('probe_video_by_path', { is_real_video: true, codec: 'hevc', can_play_native: false });
    const player = await fileShow([file('a.jpg'), file('x.mkv', 'video'), file('c.jpg')], { interval_seconds: 3 });
    await vi.advanceTimersByTimeAsync(3300); // to the video, which is skipped
    await vi.advanceTimersByTimeAsync(300);
    expect(player.index).toBe(2);
    expect(log).toHaveBeenCalledWith('[Slideshow] Skipping unplayable video: x.mkv (codec: hevc)');

    player.togglePlay();
    void player.back();
    await vi.advanceTimersByTimeAsync(300);
    expect([player.index, player.src]).toEqual([1, '/_velvio/asset?path=%2Fpics%2Fc.jpg']);
    log.mockRestore();
  });

  it('answers the keys: Space pauses, arrows step, M mutes in library mode too, Escape closes', async () => {
    transport.on('get_preview_path_cmd', ({ mediaId }: Record<string, unknown>) => `/previews/${mediaId}.jpg`);
    transport.on('ensure_preview', ({ mediaId }: Record<string, unknown>) => `/previews/${mediaId}.jpg`);
    const exit = vi.fn(async () => {});
    const player = new PlayerState(env({ isFullscreen: () => true, exitFullscreen: exit }));
    const onClose = vi.fn();
    player.onClose = onClose;
    player.start({ items: [mediaItem(1), mediaItem(2), mediaItem(3)], folderMedia: [], profile: null, startIndex: 0 });
    await vi.advanceTimersByTimeAsync(0);
    expect(player.src).toBe('/_velvio/asset?path=%2Fpreviews%2F1.jpg');
    expect(player.key(' ')).toBe(true);
    expect(player.playing).toBe(false);
    await vi.advanceTimersByTimeAsync(20000);
    expect(player.index).toBe(0);
    player.key('ArrowRight');
    await vi.advanceTimersByTimeAsync(300);
    expect(player.index).toBe(1);
    player.key('ArrowLeft');
    await vi.advanceTimersByTimeAsync(300);
    expect(player.index).toBe(0);
    player.key('m');
    expect(player.muted).toBe(true);
    expect(player.key('x')).toBe(false);
    player.key('Escape');
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(exit).toHaveBeenCalled();
  });

  it('falls back to the thumbnail when an item has no preview, and asks for the preview', async () => {
    transport.on('get_preview_path_cmd', () => {
      throw 'No preview';
    });
    transport.on('get_thumbnail_data', 'data:image/jpeg;base64,AAAA');
    transport.on('ensure_preview', '/previews/1.jpg');
    const player = new PlayerState(env());
    player.start({ items: [mediaItem(1), mediaItem(2, { media_type: 'video' })], folderMedia: [], profile: null, startIndex: 0 });
    await vi.advanceTimersByTimeAsync(0);
    expect(player.src).toBe('data:image/jpeg;base64,AAAA');
    expect(transport.callsOf('ensure_preview')).toContainEqual({ mediaId: 1 });
  });

  it('closes when full screen is left during a show', async () => {
    let full = true;
    const player = await fileShow([file('a.jpg'), file('b.jpg')], {}, env({ isFullscreen: () => full }));
    const onClose = vi.fn();
    player.onClose = onClose;
    player.fullscreenChanged();
    expect(onClose).not.toHaveBeenCalled();
    full = false;
    player.fullscreenChanged();
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
