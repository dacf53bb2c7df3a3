import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createRawSnippet } from 'svelte';
import ModalDialog from './ModalDialog.svelte';

afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
});

const body = createRawSnippet(() => ({
  render: () => '<div><input aria-label="Name" /><button type="button">Create</button></div>',
}));

function open() {
  const opener = document.createElement('button');
  opener.textContent = 'Open';
  document.body.appendChild(opener);
  opener.focus();
  const onClose = vi.fn();
  const view = render(ModalDialog, { title: 'Create Album', onClose, children: body });
  return { opener, onClose, view };
}

describe('ModalDialog', () => {
  it('keeps Tab inside: from the last control to the first and back', async () => {
    open();
    const close = screen.getByRole('button', { name: 'Close' });
    const create = screen.getByRole('button', { name: 'Create' });
    create.focus();
    await fireEvent.keyDown(create, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
    await fireEvent.keyDown(close, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(create);
  });

  it('closes on Escape wherever the focus is inside, but not on a key a control took', async () => {
    const { onClose } = open();
    const name = screen.getByRole('textbox', { name: 'Name' });
    name.focus();
    name.addEventListener('keydown', (e) => e.key === 'Escape' && e.preventDefault(), { once: true });
    await fireEvent.keyDown(name, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
    await fireEvent.keyDown(name, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
    await fireEvent.keyDown(screen.getByRole('button', { name: 'Create' }), { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('still closes on Escape when the control that had the focus went away (the focus fell to the page)', async () => {
    const { onClose } = open();
    const create = screen.getByRole('button', { name: 'Create' });
    create.focus();
    create.remove();
    expect(document.activeElement).toBe(document.body);
    await fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('with two dialogs open, Escape from the page closes only the top one', async () => {
    const under = open();
    const onTop = vi.fn();
    render(ModalDialog, { title: 'Rename', onClose: onTop, children: body });
    (document.activeElement as HTMLElement).blur();
    await fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(onTop).toHaveBeenCalledTimes(1);
    expect(under.onClose).not.toHaveBeenCalled();
  });

  it('gives the focus back to what had it once closed', async () => {
    const { opener, view } = open();
    expect(document.activeElement).not.toBe(opener);
    view.unmount();
    expect(document.activeElement).toBe(opener);
  });
});
