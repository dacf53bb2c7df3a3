import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import * as framework from '../../lib/framework';
import { downloadAndInstallUpdate } from '../../lib/api';
import UpdateDialog from './UpdateDialog.svelte';
import { RELEASE_PAGE } from './updateState.svelte';

const release = (body: string | null = 'Faster grid') => ({
  version: '0.2.0',
  currentVersion: '0.1.141',
  body,
  date: null,
  url: 'https://example.test/velvio.tar.gz',
});

// The updater's download: the given events on the page's channel, then the answer.
function downloadEmits(events: unknown[], failure?: string) {
  transport.on('updater:download_and_install', (args: Record<string, unknown>) => {
    for (const e of events) transport.emit(args.channel as string, e);
    if (failure) throw failure;
    return null;
  });
}

const button = (name: string) => screen.queryByRole('button', { name });

beforeEach(() => transport.reset());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.clearAllMocks();
});

describe('UpdateDialog banner', () => {
  it.each([
    ['x'.repeat(100), 'x'.repeat(100)],
    ['y'.repeat(101), `${'y'.repeat(100)}...`],
  ])('appears 3 seconds after start with the notes cut to 100 characters', async (notes, shown) => {
    vi.useFakeTimers();
    transport.on('updater:check', release(notes));
    render(UpdateDialog, { showDialog: false, onClose: () => {} });
    await vi.advanceTimersByTimeAsync(2900);
    expect(screen.queryByTestId('update-banner')).toBeNull();
    await vi.advanceTimersByTimeAsync(200);
    const banner = screen.getByTestId('update-banner');
    expect(banner.textContent).toContain('Update available: v0.2.0');
    expect(banner.querySelector('.notes')?.textContent).toBe(shown);
    await fireEvent.click(button('Later')!);
    expect(screen.queryByTestId('update-banner')).toBeNull();
  });

  it('stays away when there is no update or the check fails', async () => {
    vi.useFakeTimers();
    transport.on('updater:check', () => {
      throw 'Server returned 500';
    });
    render(UpdateDialog, { showDialog: false, onClose: () => {} });
    await vi.advanceTimersByTimeAsync(3100);
    expect(transport.callsOf('updater:check')).toHaveLength(1);
    expect(screen.queryByTestId('update-banner')).toBeNull();
  });
});

describe('UpdateDialog modal', () => {
  it('says up to date with the running version', async () => {
    transport.on('updater:check', null);
    render(UpdateDialog, { showDialog: true, onClose: () => {} });
    expect(await screen.findByText("You're up to date!")).toBeTruthy();
    expect(screen.getByText('Velvio v0.1.141 is the latest version.')).toBeTruthy();
  });

  it('says that no update server is set when nothing was checked, never that the version is the latest', async () => {
    transport.on('updater:check', { configured: false });
    render(UpdateDialog, { showDialog: true, onClose: () => {} });
    expect(await screen.findByText('No update server is set')).toBeTruthy();
    expect(screen.queryByText("You're up to date!")).toBeNull();
    expect(screen.queryByText(/is the latest version/)).toBeNull();
  });

  it('shows a failed check with Try Again, which checks again', async () => {
    let calls = 0;
    transport.on('updater:check', () => {
      if (++calls === 1) throw 'Server returned 503';
      return null;
    });
    render(UpdateDialog, { showDialog: true, onClose: () => {} });
    expect(await screen.findByText('Server returned 503')).toBeTruthy();
    expect(screen.getByText('Unable to check for updates automatically.')).toBeTruthy();
    await fireEvent.click(button('Try Again')!);
    expect(await screen.findByText("You're up to date!")).toBeTruthy();
  });

  it('downloads with whole percents and restarts', async () => {
    transport.on('updater:check', release());
    let percents: string[] = [];
    downloadEmits([
      { event: 'Started', data: { contentLength: 300 } },
      { event: 'Progress', data: { chunkLength: 100 } },
      { event: 'Progress', data: { chunkLength: 200 } },
      { event: 'Finished' },
    ]);
    render(UpdateDialog, { showDialog: true, onClose: () => {} });
    expect(await screen.findByText('Update Available!')).toBeTruthy();
    expect(screen.getByText('Faster grid')).toBeTruthy();
    await fireEvent.click(button('Download & Install')!);
    await vi.waitFor(() => expect(framework.restartApp).toHaveBeenCalledTimes(1));
    percents = screen.getAllByText(/Downloading\.\.\./).map((e) => e.textContent ?? '');
    expect(percents).toEqual(['Downloading... 100%']);
  });

  it('a refused installation offers Retry and a manual download that falls back to the release page', async () => {
    transport.on('updater:check', release());
    downloadEmits([{ event: 'Started', data: {} }], "The update's signature does not match the download; the update was not installed");
    render(UpdateDialog, { showDialog: true, onClose: () => {} });
    await fireEvent.click(await screen.findByRole('button', { name: 'Download & Install' }));
    expect(await screen.findByText(/signature does not match/)).toBeTruthy();
    expect(framework.restartApp).not.toHaveBeenCalled();
    expect(button('Retry')).toBeTruthy();

    await fireEvent.click(button('Download Manually')!);
    await vi.waitFor(() => expect(framework.shellOpen).toHaveBeenCalledWith('https://example.test/velvio.tar.gz'));
    transport.on('updater:check', null);
    await fireEvent.click(button('Download Manually')!);
    await vi.waitFor(() => expect(framework.shellOpen).toHaveBeenLastCalledWith(RELEASE_PAGE));
  });

  it('closes from the close button and calls onClose', async () => {
    transport.on('updater:check', null);
    const onClose = vi.fn();
    render(UpdateDialog, { showDialog: true, onClose });
    await fireEvent.click(await screen.findByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('downloadAndInstallUpdate', () => {
  it.each([
    ['with a length', 300, [33, 100, 100]],
    ['without a length', null, [100]],
  ])('reports whole percents %s', async (_, contentLength, expected) => {
    transport.on('updater:check', release());
    downloadEmits([
      { event: 'Started', data: { contentLength } },
      { event: 'Progress', data: { chunkLength: 100 } },
      { event: 'Progress', data: { chunkLength: 200 } },
      { event: 'Finished' },
    ]);
    const percents: number[] = [];
    await downloadAndInstallUpdate((p) => percents.push(p));
    expect(percents).toEqual(expected);
    expect(framework.restartApp).toHaveBeenCalledTimes(1);
  });

  it('says when the updater finds nothing', async () => {
    transport.on('updater:check', null);
    await expect(downloadAndInstallUpdate(() => {})).rejects.toThrow(/^No update available from native updater\./);
    expect(transport.callsOf('updater:download_and_install')).toHaveLength(0);
  });
});
