import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import ExportDialog from './ExportDialog.svelte';
import { countsText, sizeText } from './exportState.svelte';

beforeEach(() => {
  transport.reset();
  transport.on('get_export_preview', { photo_count: 3, video_count: 1, total_size: 5 * 1024 * 1024 });
  transport.on('dialog:open', '/home/me/Exports');
  transport.on('export_media', null);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function open(selectedIds: number[] = [1, 2, 3, 4]) {
  const onClose = vi.fn();
  const onExportComplete = vi.fn();
  const view = render(ExportDialog, { show: true, selectedIds, onClose, onExportComplete });
  const dialog = screen.getByRole('dialog', { name: 'Export Media' });
  await waitFor(() => expect(screen.getByTestId('export-preview').textContent).toContain('photos'));
  return { onClose, onExportComplete, dialog, view };
}

const sentOptions = () => transport.calls.filter((c) => c.command === 'export_media').at(-1)?.args.options;
const exportButton = () => screen.getByRole('button', { name: /^Export \d+ items?$/ }) as HTMLButtonElement;

describe('ExportDialog', () => {
  it('shows the preview and sends the options the form describes', async () => {
    await open();
    expect(screen.getByTestId('export-preview').textContent).toContain('3 photos, 1 video (5.0 MB)');
    expect(screen.getByText('Videos will be copied as-is (no conversion)')).toBeTruthy();
    expect(exportButton().disabled).toBe(true);
    await fireEvent.click(screen.getByRole('button', { name: 'Browse...' }));
    await waitFor(() => expect(exportButton().disabled).toBe(false));
    expect(transport.calls.find((c) => c.command === 'dialog:open')?.args).toMatchObject({
      directory: true,
      title: 'Select destination folder',
    });

    await fireEvent.click(exportButton());
    await waitFor(() => expect(sentOptions()).toEqual({ destination: '/home/me/Exports', strip_metadata: false }));

    transport.emit('export-complete', { exported: 0, skipped: 4, errors: ['a.jpg: gone'] });
    await waitFor(() => expect(screen.getByTestId('export-summary')).toBeTruthy());
  });

  it('sends format and quality only for JPEG, format alone for PNG, resize only when ticked', async () => {
    await open();
    await fireEvent.click(screen.getByRole('button', { name: 'Browse...' }));
    await waitFor(() => expect(exportButton().disabled).toBe(false));
    await fireEvent.click(screen.getByLabelText('PNG'));
    await fireEvent.click(exportButton());
    await waitFor(() => expect(sentOptions()).toEqual({ destination: '/home/me/Exports', strip_metadata: false, format: 'png' }));
    transport.emit('export-complete', { exported: 1, skipped: 0, errors: [] });
    await fireEvent.click(await screen.findByRole('button', { name: 'Done' }));
  });

  it('follows progress, lists errors, and calls onExportComplete only when files were written', async () => {
    const { onExportComplete, onClose } = await open([7]);
    expect(exportButton().textContent).toBe('Export 1 item');
    await fireEvent.click(screen.getByRole('button', { name: 'Browse...' }));
    await fireEvent.click(screen.getByLabelText('Resize images'));
    await fireEvent.click(screen.getByRole('button', { name: '1024px' }));
    await fireEvent.click(screen.getByLabelText('JPEG'));
    expect(screen.getByText('JPEG Quality: 90%')).toBeTruthy();
    await fireEvent.click(screen.getByLabelText('Strip EXIF metadata'));
    await waitFor(() => expect(exportButton().disabled).toBe(false));
    await fireEvent.click(exportButton());
    await waitFor(() =>
      expect(sentOptions()).toEqual({
        destination: '/home/me/Exports',
        strip_metadata: true,
        resize: 1024,
        format: 'jpeg',
        quality: 90,
      }),
    );
    transport.emit('export-progress', { current: 5, total: 10, current_file: 'e.jpg', exported: 4, skipped: 1, errors: ['x'] });
    await waitFor(() => expect(screen.getByTestId('export-progress').textContent).toContain('5 / 10'));
    expect(screen.getByTestId('export-progress').textContent).toContain('e.jpg');
    expect(screen.getByTestId('export-progress').textContent).toContain('1 skipped');
    expect((screen.getByRole('button', { name: 'Close' }) as HTMLButtonElement).disabled).toBe(true);
    transport.emit('export-complete', {
      exported: 9,
      skipped: 1,
      errors: ['b.jpg: bad'],
      notes: ['c.png: 16-bit samples were reduced to 8 bits'],
    });
    await waitFor(() => expect(screen.getByText('1 error(s)')).toBeTruthy());
    expect(screen.getByText('b.jpg: bad')).toBeTruthy();
    expect(screen.getByText('1 note(s)')).toBeTruthy();
    expect(screen.getByText('c.png: 16-bit samples were reduced to 8 bits')).toBeTruthy();
    expect(onExportComplete).toHaveBeenCalledTimes(1);
    await fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    expect(onClose).toHaveBeenCalled();
  });

  it('refuses a max dimension that is not a whole number from 100 to 10000, and says why', async () => {
    await open();
    await fireEvent.click(screen.getByRole('button', { name: 'Browse...' }));
    await fireEvent.click(screen.getByLabelText('Resize images'));
    await waitFor(() => expect(exportButton().disabled).toBe(false));
    const field = screen.getByLabelText('Max dimension') as HTMLInputElement;
    for (const value of ['0', '99', '10001', '', '1.5', '-5']) {
      await fireEvent.input(field, { target: { value } });
      await waitFor(() => expect(exportButton().disabled).toBe(true));
      expect(screen.getByTestId('max-dimension-problem').textContent).toBe(
        'Max dimension must be a whole number of pixels from 100 to 10000',
      );
    }
    await fireEvent.input(field, { target: { value: '100' } });
    await waitFor(() => expect(exportButton().disabled).toBe(false));
    expect(screen.queryByTestId('max-dimension-problem')).toBeNull();
    await fireEvent.click(exportButton());
    await waitFor(() => expect(sentOptions()).toEqual({ destination: '/home/me/Exports', strip_metadata: false, resize: 100 }));
  });

  it('sends no resize while "Resize images" is off, whatever the field holds', async () => {
    await open();
    await fireEvent.click(screen.getByRole('button', { name: 'Browse...' }));
    await fireEvent.click(screen.getByLabelText('Resize images'));
    await fireEvent.input(screen.getByLabelText('Max dimension'), { target: { value: '0' } });
    await fireEvent.click(screen.getByLabelText('Resize images'));
    await waitFor(() => expect(exportButton().disabled).toBe(false));
    await fireEvent.click(exportButton());
    await waitFor(() => expect(sentOptions()).toEqual({ destination: '/home/me/Exports', strip_metadata: false }));
  });

  it('shows a refusal in the error box and keeps the form', async () => {
    transport.on('export_media', () => {
      throw 'Export already in progress';
    });
    await open();
    await fireEvent.click(screen.getByRole('button', { name: 'Browse...' }));
    await waitFor(() => expect(exportButton().disabled).toBe(false));
    await fireEvent.click(exportButton());
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Export already in progress'));
    expect(exportButton().disabled).toBe(false);
  });
});

describe('preview texts', () => {
  it('formats sizes and counts', () => {
    expect([0, 1023, 1024, 1536 * 1024, 3 * 1024 ** 3].map(sizeText)).toEqual(['0 B', '1023 B', '1.0 KB', '1.5 MB', '3.00 GB']);
    expect(countsText({ photo_count: 0, video_count: 2, total_size: 0 })).toBe('2 videos');
    expect(countsText({ photo_count: 1, video_count: 0, total_size: 0 })).toBe('1 photo');
  });
});
