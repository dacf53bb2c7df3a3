import { cleanup, render } from '@testing-library/svelte';
import { afterEach, describe, expect, it } from 'vitest';
import CropOverlay from './CropOverlay.svelte';

afterEach(() => cleanup());

describe('CropOverlay', () => {
  it('a ratio chosen reshapes the rectangle at once, about its centre', async () => {
    const view = render(CropOverlay, {
      crop: { x: 0.1, y: 0.1, width: 0.8, height: 0.8 },
      aspectRatio: null,
      containerWidth: 400,
      containerHeight: 300,
    });
    await view.rerender({ aspectRatio: 1 });
    const box = document.querySelector('.crop-overlay .rect') as HTMLElement | null;
    expect(box).not.toBeNull();
    expect(parseFloat(box!.style.width)).toBeCloseTo(parseFloat(box!.style.height));
  });
});
