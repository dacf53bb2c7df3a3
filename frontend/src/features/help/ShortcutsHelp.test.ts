import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ShortcutsHelp from './ShortcutsHelp.svelte';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const rowOf = (description: string) => screen.getByText(description).closest('.row') as HTMLElement;

describe('ShortcutsHelp', () => {
  it('shows nothing while hidden', () => {
    render(ShortcutsHelp, { show: false });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    ['MacIntel', 'Cmd'],
    ['Win32', 'Ctrl'],
    ['Linux x86_64', 'Ctrl'],
  ])('on the platform %s the modifier rows read %s', (platform, mod) => {
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue(platform);
    render(ShortcutsHelp, { show: true });
    expect(rowOf('Select all items').textContent).toContain(`${mod}+A`);
    expect(rowOf('Toggle item selection').textContent).toContain(`${mod}+Click`);
    expect(rowOf('Focus search').textContent).toContain(`${mod}+F`);
  });

  it('lists the categories in order, with alternative keys as separate caps', () => {
    render(ShortcutsHelp, { show: true });
    expect(screen.getByRole('dialog', { name: 'Keyboard Shortcuts' })).toBeTruthy();
    expect(screen.getAllByRole('heading', { level: 3 }).map((h) => h.textContent)).toEqual([
      'Navigation',
      'Selection',
      'Actions',
      'Search & Help',
      'Detail View',
    ]);
    const homeEnd = rowOf('Jump to first/last item');
    expect([...homeEnd.querySelectorAll('kbd')].map((k) => k.textContent)).toEqual(['Home', 'End']);
    expect(homeEnd.querySelector('.keys')!.textContent!.replace(/\s/g, '')).toBe('Home/End');
    expect(screen.getByText(/to toggle this help/).querySelector('kbd')!.textContent).toBe('?');
  });

  it('lists every row of every category with its caps', () => {
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue('Linux x86_64');
    render(ShortcutsHelp, { show: true });
    const listed = [...document.querySelectorAll('section')].map((section) => [
      section.querySelector('h3')!.textContent,
      [...section.querySelectorAll('.row')].map((row) => [
        ...[...row.querySelectorAll('kbd')].map((k) => k.textContent),
        row.querySelector('.description')!.textContent,
      ]),
    ]);
    expect(listed).toEqual([
      [
        'Navigation',
        [
          ['Arrow Keys', 'Navigate grid'],
          ['Home', 'End', 'Jump to first/last item'],
          ['Page Up', 'Page Down', 'Navigate by page'],
          ['Enter', 'Space', 'Open selected item'],
        ],
      ],
      [
        'Selection',
        [
          ['Ctrl+A', 'Select all items'],
          ['Ctrl+Click', 'Toggle item selection'],
          ['Shift+Click', 'Range selection'],
          ['Shift+Arrow', 'Extend selection'],
          ['Escape', 'Clear selection / Close dialogs'],
        ],
      ],
      [
        'Actions',
        [
          ['F', 'Toggle favorite'],
          ['T', 'Add tags to selected'],
          ['E', 'Export selected items'],
          ['P', 'Start slideshow'],
          ['Delete', 'Hide selected from library'],
          ['D', 'Open duplicate manager'],
        ],
      ],
      [
        'Search & Help',
        [
          ['Ctrl+F', 'Focus search'],
          ['?', 'Show/hide this help'],
        ],
      ],
      [
        'Detail View',
        [
          ['Left', 'Right', 'Navigate between items'],
          ['F', 'Toggle favorite'],
          ['Escape', 'Close detail view'],
        ],
      ],
    ]);
  });

  it('closes from the backdrop and the close button, not from a click inside', async () => {
    const onClose = vi.fn();
    render(ShortcutsHelp, { show: true, onClose });
    await fireEvent.click(screen.getByText('Navigate grid'));
    expect(onClose).not.toHaveBeenCalled();
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await fireEvent.click(screen.getByRole('dialog').parentElement!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
