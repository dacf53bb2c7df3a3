// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';
import { tag } from '../../test/records';
import { mediaDetail } from './testDetail';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import { DetailState } from './detailState.svelte';

const asset = (path: string) => `/_velvio/asset?path=${encodeURIComponent(path)}`;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A command whose answers the test releases by hand, in any order. */
function deferred(command: string) {
  const pending: { args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  transport.on(command, (args: Record<string, unknown>) => new Promise((resolve, reject) => pending.push({ args, resolve, reject })));
  return pending;
}

let host: { onUpdate: ReturnType<typeof vi.fn>; alert: ReturnType<typeof vi.fn> };
let view: DetailState;

beforeEach(() => {
  transport.reset();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  host = { onUpdate: vi.fn(), alert: vi.fn() };
  view = new DetailState(host);
  transport.on('get_media_tags', []);
  transport.on('get_thumbnail_data', ({ mediaId }: Record<string, unknown>) => `data:image/jpeg;base64,T${mediaId}`);
  transport.on('get_cloud_status', { is_cloud: false, is_available: true, status: 'Local' });
});
afterEach(() => vi.restoreAllMocks());

describe('answers for an item the user already left are dropped', () => {
  it('a slow detail, tags and preview of the first item do not overwrite the second', async () => {
    const details = deferred('get_media_detail');
    const tags = deferred('get_media_tags');
    const previews = deferred('get_preview_path_cmd');
    view.show(1);
    view.show(2);
    await settle();
    // The second item answers first, then the first one's late answers arrive.
    details[1].resolve(mediaDetail(2));
    tags[1].resolve([tag(7, 'second')]);
    await settle();
    previews[0].resolve('/cache/2.jpg');
    await settle();
    details[0].resolve(mediaDetail(1, { is_favorite: true, edits_json: '{"version":1,"rotate":90,"flip_h":false,"flip_v":false,"crop":null,"brightness":0,"contrast":0,"saturation":0,"sharpen":0}' }));
    tags[0].resolve([tag(8, 'first')]);
    await settle();
    expect(previews).toHaveLength(1);
    expect(view.detail?.id).toBe(2);
    expect(view.edits.rotate).toBe(0);
    expect(view.tags.map((t) => t.name)).toEqual(['second']);
    expect(view.imageSrc).toBe(asset('/cache/2.jpg'));
    expect(view.loading).toBe(false);
  });

  it('a failure of the item left behind sets no error; a favourite and a conversion finishing late change nothing', async () => {
    const details = deferred('get_media_detail');
    view.show(1);
    view.show(2);
    await settle();
    details[0].reject('Database error: gone');
    details[1].resolve(mediaDetail(2, { media_type: 'video', file_path: '/v/2.avi' }));
    transport.on('probe_video', { is_real_video: true, codec: 'mpeg4', can_play_native: false });
    transport.on('get_transcoded_path', null);
    const conversions = deferred('transcode_video');
    await vi.waitFor(() => expect(conversions).toHaveLength(1));
    expect(view.error).toBeNull();
    expect(view.converting).toBe(true);

    transport.on('get_media_detail', mediaDetail(3));
    transport.on('get_preview_path_cmd', '/cache/3.jpg');
    view.show(3);
    conversions[0].resolve('/transcoded/2.mp4');
    await vi.waitFor(() => expect(view.imageSrc).toBe(asset('/cache/3.jpg')));
    expect(view.videoSrc).toBeNull();
    expect(view.playerKey).toBe(0);

    const favourite = deferred('set_media_favorite');
    void view.toggleFavorite();
    await settle();
    transport.on('get_media_detail', mediaDetail(4));
    view.show(4);
    await vi.waitFor(() => expect(view.detail?.id).toBe(4));
    favourite[0].resolve(null);
    await settle();
    expect(view.detail?.is_favorite).toBe(false);
    expect(host.onUpdate).toHaveBeenCalledTimes(1);
  });
});

describe('what the viewer shows', () => {
  it('a photo: thumbnail, then the preview, made when there is none; stored edits that do not read give the defaults', async () => {
    transport.on('get_media_detail', mediaDetail(1, { edits_json: '{broken' }));
    transport.on('get_preview_path_cmd', () => {
      throw 'No preview';
    });
    transport.on('ensure_preview', '/cache/1.jpg');
    view.show(1);
    await vi.waitFor(() => expect(view.imageSrc).toBe(asset('/cache/1.jpg')));
    expect(view.edits.rotate).toBe(0);
    expect(view.previewLoading).toBe(false);
  });

  it.each([
    ['a converted copy plays even when the codec is native', { is_real_video: true, codec: 'h264', can_play_native: true }, '/t/5.mp4', { video: '/t/5.mp4' }],
    ['a native codec plays the file', { is_real_video: true, codec: 'h264', can_play_native: true }, null, { video: '/v/5.mov' }],
    ['a still picture stored as a video shows as a picture', { is_real_video: false, codec: 'mjpeg', can_play_native: false }, null, { image: '/v/5.mov' }],
    ['no probe: the file, in the hope it plays', null, null, { video: '/v/5.mov' }],
  ] as const)('%s', async (_, probe, transcoded, expected) => {
    transport.on('get_media_detail', mediaDetail(5, { media_type: 'video', file_path: '/v/5.mov' }));
    transport.on('probe_video', () => {
      if (!probe) throw 'ffprobe failed';
      return probe;
    });
    transport.on('get_transcoded_path', transcoded);
    view.show(5);
    await vi.waitFor(() => expect(view.loading).toBe(false));
    if ('video' in expected) expect(view.videoSrc).toBe(asset(expected.video));
    else expect([view.imageSrc, view.videoSrc]).toEqual([asset(expected.image), null]);
    expect(transport.callsOf('transcode_video')).toHaveLength(0);
  });

  it('an unplayable codec converts with progress of its own item only; a zero duration converts once', async () => {
    transport.on('get_media_detail', mediaDetail(6, { media_type: 'video', file_path: '/v/6.avi' }));
    transport.on('probe_video', { is_real_video: true, codec: 'mpeg4', can_play_native: false });
    transport.on('get_transcoded_path', null);
    const conversions = deferred('transcode_video');
    view.show(6);
    await vi.waitFor(() => expect(conversions).toHaveLength(1));
    transport.emit('transcode-progress', { media_id: 6, percent: 41.6 });
    transport.emit('transcode-progress', { media_id: 9, percent: 90 });
    expect(view.conversionPercent).toBe(42);
    conversions[0].resolve('/t/6.mp4');
    await vi.waitFor(() => expect(view.videoSrc).toBe(asset('/t/6.mp4')));
    expect([view.converting, view.playerKey, transport.listeners.get('transcode-progress')?.size]).toEqual([false, 1, 0]);

    view.videoMetadata(0);
    await vi.waitFor(() => expect(conversions).toHaveLength(2));
    conversions[1].reject('ffmpeg transcode failed: bad');
    await vi.waitFor(() => expect(view.conversionError).toBe('ffmpeg transcode failed: bad'));
    view.playbackFailed();
    view.videoMetadata(Number.NaN);
    await settle();
    expect(conversions).toHaveLength(2);
  });

  it('a cloud-only video downloads at once; an unfinished download says so', async () => {
    transport.on('get_media_detail', mediaDetail(7, { media_type: 'video', file_path: '/c/7.mp4' }));
    transport.on('get_cloud_status', { is_cloud: true, is_available: false, status: 'CloudOnly' });
    transport.on('download_cloud_file', false);
    view.show(7);
    await vi.waitFor(() => expect(view.error).toBe('Download may still be in progress. Please try again in a moment.'));
    expect([view.cloudOnly, view.downloading, view.imageSrc]).toEqual([true, false, 'data:image/jpeg;base64,T7']);
  });

  it('a missing file shows the thumbnail and asks for no preview', async () => {
    transport.on('get_media_detail', mediaDetail(8, { file_exists: false }));
    view.show(8);
    await vi.waitFor(() => expect(view.loading).toBe(false));
    expect(view.imageSrc).toBe('data:image/jpeg;base64,T8');
    expect(transport.callsOf('get_preview_path_cmd')).toHaveLength(0);
  });
});

describe('actions', () => {
  beforeEach(() => {
    transport.on('get_media_detail', mediaDetail(1));
    transport.on('get_preview_path_cmd', '/cache/1.jpg');
  });

  it('the date editor reads a time written with hyphens and stores the local minute', async () => {
    transport.on('set_date_taken', null);
    view.show(1);
    await vi.waitFor(() => expect(view.detail).not.toBeNull());
    view.openDateEditor();
    expect(view.dateInput).toBe('2023-05-06T07:08');
    view.dateInput = '2022-12-31T23:59';
    await view.saveDate();
    expect(transport.callsOf('set_date_taken')).toEqual([{ mediaId: 1, dateTaken: '2022-12-31 23:59:00' }]);
    expect([view.detail?.date_taken, view.dateEditing]).toEqual(['2022-12-31 23:59:00', false]);
    expect(host.onUpdate).toHaveBeenCalledTimes(1);
  });

  it('crop mode starts with the centred 80% rectangle; export saves first and shows the path; failures go to a message box', async () => {
    transport.on('save_edits', null);
    transport.on('export_edited', '/pics/IMG_1_edited.jpg');
    view.show(1);
    await vi.waitFor(() => expect(view.detail).not.toBeNull());
    view.cropChanged(true, null);
    expect(view.edits.crop).toEqual({ x: 0.1, y: 0.1, width: 0.8, height: 0.8 });
    view.edits.rotate = 90;
    await view.exportCopy();
    const saved = transport.callsOf('save_edits')[0];
    expect(JSON.parse(saved.editsJson as string)).toMatchObject({ rotate: 90, crop: { x: 0.1, y: 0.1, width: 0.8, height: 0.8 } });
    expect(transport.calls.map((c) => c.command).filter((c) => c === 'save_edits' || c === 'export_edited')).toEqual(['save_edits', 'export_edited']);
    expect(host.alert).toHaveBeenCalledWith('Edited copy saved to:\n/pics/IMG_1_edited.jpg');

    transport.on('export_edited', () => {
      throw 'No edits to apply';
    });
    await view.exportCopy();
    expect(host.alert).toHaveBeenLastCalledWith('Export failed: No edits to apply');
    transport.on('print_media', () => {
      throw 'lp failed';
    });
    await view.print();
    expect(host.alert).toHaveBeenLastCalledWith('Failed to print: lp failed');
  });

  it('print and save say on screen that they were done', async () => {
    transport.on('save_edits', null);
    transport.on('print_media', null);
    view.show(1);
    await vi.waitFor(() => expect(view.detail).not.toBeNull());
    await view.print();
    expect(host.alert).toHaveBeenLastCalledWith('Sent to the printer.');
    view.edits.rotate = 90;
    await view.saveEdits();
    expect(host.alert).toHaveBeenLastCalledWith('Edits saved.');
    expect(host.onUpdate).toHaveBeenCalled();
  });
});
