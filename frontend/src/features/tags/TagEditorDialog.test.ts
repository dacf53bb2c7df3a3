import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { tag } from '../../test/records';
import type { Tag } from '../../lib/api';
import TagEditorDialog from './TagEditorDialog.svelte';
import { DEFAULT_TAG_COLOR, TAG_COLORS } from './tagStyle';
import { notices } from '../../lib/notices.svelte';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const family = tag(7, 'Family', { color: '#ef4444', item_count: 3 });

function open(props: { tag?: Tag | null; onSave?: () => Promise<unknown>; onDelete?: () => Promise<unknown> } = {}) {
  const onSave = vi.fn(props.onSave ?? (async () => {}));
  const onDelete = vi.fn(props.onDelete ?? (async () => {}));
  const onClose = vi.fn();
  render(TagEditorDialog, { tag: props.tag ?? null, onSave, onDelete, onClose });
  const name = screen.getByPlaceholderText('Enter tag name') as HTMLInputElement;
  return { onSave, onDelete, onClose, name };
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const preview = () => screen.getByTestId('tag-chip');
const previewName = () => preview().querySelector('.name')!.textContent;

describe('TagEditorDialog', () => {
  it('creates a tag: the default colour, a preview that follows the name, the trimmed name saved', async () => {
    const { onSave, onClose, name } = open();
    expect(screen.getByRole('dialog', { name: 'Create Tag' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Delete' })).toBeNull();
    expect(button(`Select color ${DEFAULT_TAG_COLOR}`).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getAllByRole('button', { name: /^Select color / }).map((b) => b.getAttribute('aria-label'))).toEqual(
      TAG_COLORS.map((c) => `Select color ${c}`),
    );
    expect(previewName()).toBe('Tag name');
    expect(button('Create').disabled).toBe(true);

    await fireEvent.input(name, { target: { value: '  Beach  ' } });
    await fireEvent.click(button('Select color #22c55e'));
    expect(previewName()).toBe('  Beach  ');
    expect(screen.getByText('#22c55e')).toBeTruthy();
    await fireEvent.click(button('Create'));
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(onSave).toHaveBeenCalledWith({ name: 'Beach', color: '#22c55e' });
  });

  it('edits a tag from its name and colour; the preview chip is the colour at alpha 0x20 with a readable name', async () => {
    const { onSave, name } = open({ tag: family });
    expect(screen.getByRole('dialog', { name: 'Edit Tag' })).toBeTruthy();
    expect(name.value).toBe('Family');
    expect(button('Select color #ef4444').getAttribute('aria-pressed')).toBe('true');
    // #ef444420: the colour at alpha 0x20.
    expect(preview().style.backgroundColor).toBe('rgba(239, 68, 68, 0.125)');
    expect(preview().style.borderColor).toBe('rgb(239, 68, 68)');
    // The name in the colour lightened by half with the text colour: readable on the dark chip.
    expect(preview().getAttribute('style')).toContain('color: color-mix(in srgb, #ef4444 50%, var(--text))');
    await fireEvent.input(name, { target: { value: 'Kin' } });
    await fireEvent.keyDown(name, { key: 'Enter' });
    await waitFor(() => expect(onSave).toHaveBeenCalledWith({ name: 'Kin', color: '#ef4444' }));
  });

  it('a tag without colour starts from the default colour', () => {
    open({ tag: tag(8, 'Work') });
    expect(button(`Select color ${DEFAULT_TAG_COLOR}`).getAttribute('aria-pressed')).toBe('true');
  });

  it('Enter on a name of blanks says that a name is required and saves nothing', async () => {
    const { onSave, onClose, name } = open();
    await fireEvent.input(name, { target: { value: '   ' } });
    await fireEvent.keyDown(name, { key: 'Enter' });
    expect(screen.getByRole('alert').textContent).toBe('Tag name is required');
    expect(onSave).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });

  it('a failing save shows the text, stays open and can be tried again; fields are locked while it runs', async () => {
    let fail!: (e: unknown) => void;
    const { onSave, onClose, name } = open({
      tag: family,
      onSave: () => new Promise((_, reject) => (fail = reject)),
    });
    await fireEvent.click(button('Save'));
    expect(button('Saving...').disabled).toBe(true);
    expect(name.disabled).toBe(true);
    expect(button('Cancel').disabled).toBe(true);
    fail(new Error('Failed to update tag: UNIQUE constraint failed: tags.name'));
    expect((await screen.findByRole('alert')).textContent).toBe('A tag named "Family" already exists');
    expect(onClose).not.toHaveBeenCalled();
    expect(button('Save').disabled).toBe(false);
    expect(name.disabled).toBe(false);
    expect(onSave).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['declined', false, 0, 0],
    ['accepted', true, 1, 1],
  ])('delete, with the question %s', async (_case, answer, deletes, closes) => {
    const confirm = vi.spyOn(notices, 'ask').mockResolvedValue(answer);
    const { onDelete, onClose } = open({ tag: family });
    await fireEvent.click(button('Delete'));
    expect(confirm).toHaveBeenCalledWith('Are you sure you want to delete this tag? It will be removed from all photos.', expect.anything());
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(closes));
    expect(onDelete).toHaveBeenCalledTimes(deletes);
  });

  it('a failing delete shows the text and stays open', async () => {
    vi.spyOn(notices, 'ask').mockResolvedValue(true);
    const { onClose } = open({
      tag: family,
      onDelete: async () => {
        throw new Error('Failed to delete tag: database is locked');
      },
    });
    await fireEvent.click(button('Delete'));
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to delete tag: database is locked');
    expect(onClose).not.toHaveBeenCalled();
    expect(button('Delete').textContent).toBe('Delete');
  });

  it('keeps the keys typed in it from the page behind', async () => {
    const page = vi.fn();
    window.addEventListener('keydown', page);
    try {
      const { onClose, name } = open({ tag: family });
      for (const key of ['d', 'Delete', 'p']) await fireEvent.keyDown(button('Select color #22c55e'), { key });
      await fireEvent.keyDown(name, { key: 't' });
      expect(page).not.toHaveBeenCalled();
      expect(onClose).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener('keydown', page);
    }
  });

  it('closes from Escape anywhere, the backdrop, the close button and Cancel, once each; not from a click inside', async () => {
    const { onClose, name } = open({ tag: family });
    await fireEvent.click(screen.getByText('Preview:'));
    expect(onClose).not.toHaveBeenCalled();
    await fireEvent.keyDown(name, { key: 'Escape' });
    await fireEvent.keyDown(window, { key: 'Escape' });
    const backdrop = screen.getByRole('dialog').parentElement!;
    await fireEvent.keyDown(backdrop, { key: 'Escape' });
    await fireEvent.click(backdrop);
    await fireEvent.click(button('Close'));
    await fireEvent.click(button('Cancel'));
    expect(onClose).toHaveBeenCalledTimes(6);
  });
});
