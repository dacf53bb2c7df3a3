import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { transport } from '../../test/fakeTransport';
import { source } from '../../test/records';
import type { Source } from '../../lib/api';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import { getSourceDisplayName, sources } from '../../lib/stores';
import FolderSettingsDialog from './FolderSettingsDialog.svelte';

const holiday = source(4, '/home/ann/Pictures/Holiday', { display_name: 'Summer 2024', watch_enabled: true });

/** A back end that keeps one folder and applies update_source to it. */
function backEnd(folder: Source) {
  let held = { ...folder };
  transport.on('update_source', ({ displayName, scanSubfolders, watchEnabled }: Record<string, unknown>) => {
    held = {
      ...held,
      display_name: displayName as string,
      scan_subfolders: scanSubfolders as boolean,
      watch_enabled: watchEnabled as boolean,
    };
    return null;
  });
  transport.on('get_sources', () => [held]);
}

function open(props: { onDelete?: (id: number) => void } = {}) {
  const onClose = vi.fn();
  render(FolderSettingsDialog, { source: holiday, onClose, ...props });
  return { onClose, name: screen.getByRole('textbox') as HTMLInputElement };
}

beforeEach(() => {
  transport.reset();
  sources.set([]);
});

afterEach(() => cleanup());

describe('FolderSettingsDialog', () => {
  it('starts from the folder, with its shown name as the placeholder', () => {
    const { name } = open();
    expect(screen.getByText('/home/ann/Pictures/Holiday')).toBeTruthy();
    expect(name.value).toBe('Summer 2024');
    expect(name.placeholder).toBe('Summer 2024');
    const [scan, watch] = screen.getAllByRole('checkbox') as HTMLInputElement[];
    expect([scan.checked, watch.checked]).toEqual([true, true]);
  });

  it('a cleared name is saved as empty, and the folder shows under its own name again', async () => {
    backEnd(holiday);
    const { onClose, name } = open();
    await fireEvent.input(name, { target: { value: '   ' } });
    await fireEvent.click(screen.getAllByRole('checkbox')[1]);
    await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(transport.callsOf('update_source')).toEqual([
      { sourceId: 4, displayName: '', scanSubfolders: true, watchEnabled: false },
    ]);
    expect(get(sources).map(getSourceDisplayName)).toEqual(['Holiday']);
  });

  it('a new name is saved trimmed', async () => {
    backEnd(holiday);
    const { name } = open();
    await fireEvent.input(name, { target: { value: '  Beach  ' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(get(sources).map(getSourceDisplayName)).toEqual(['Beach']));
  });

  it.each([
    ['Database error: disk I/O error', 'Database error: disk I/O error'],
    ['', 'Failed to save settings'],
  ])('a failing save (%j) stays open and shows %j', async (failure, shown) => {
    transport.on('update_source', () => {
      throw failure;
    });
    const { onClose } = open();
    await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect((await screen.findByRole('alert')).textContent).toBe(shown);
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('Enter in the name field saves; Escape closes without saving', async () => {
    backEnd(holiday);
    const first = open();
    await fireEvent.keyDown(first.name, { key: 'Enter' });
    await waitFor(() => expect(first.onClose).toHaveBeenCalledTimes(1));
    expect(transport.callsOf('update_source')).toHaveLength(1);
    cleanup();

    const second = open();
    await fireEvent.keyDown(second.name, { key: 'Escape' });
    expect(second.onClose).toHaveBeenCalledTimes(1);
    expect(transport.callsOf('update_source')).toHaveLength(1);
  });

  it('closes from Cancel, the close button and the backdrop, once each', async () => {
    const { onClose } = open();
    await fireEvent.click(screen.getByText('Path:'));
    expect(onClose).not.toHaveBeenCalled();
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    const backdrop = screen.getByRole('dialog').parentElement!;
    await fireEvent.click(backdrop);
    await fireEvent.keyDown(backdrop, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(4);
  });

  it('offers "Remove Folder" only with a remover, which gets the folder id without a question', async () => {
    open();
    expect(screen.queryByRole('button', { name: 'Remove Folder' })).toBeNull();
    cleanup();
    const onDelete = vi.fn();
    const confirm = vi.spyOn(window, 'confirm');
    open({ onDelete });
    await fireEvent.click(screen.getByRole('button', { name: 'Remove Folder' }));
    expect(onDelete).toHaveBeenCalledWith(4);
    expect(confirm).not.toHaveBeenCalled();
  });
});
