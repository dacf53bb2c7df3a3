// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { EditInstructions } from './api';
import {
  colourSteps,
  cropInSource,
  defaultEdits,
  placePicture,
  fitRatio,
  editsJson,
  fitPicture,
  hasChanges,
  moveRect,
  orientationMatrix,
  parseEdits,
  pictureTransform,
  resizeRect,
  rotateLeft,
  rotateRight,
  toRendered,
  toSource,
} from './editGeometry';

// Where the renderer (image/edits.cpp: rotate clockwise, then flip_h, then flip_v) puts the
// upright picture's top-left and top-right corners, as fractions of the rendered picture.
const orientations: { rotate: number; flip_h: boolean; flip_v: boolean; topLeft: [number, number]; topRight: [number, number] }[] = [
  { rotate: 0, flip_h: false, flip_v: false, topLeft: [0, 0], topRight: [1, 0] },
  { rotate: 90, flip_h: false, flip_v: false, topLeft: [1, 0], topRight: [1, 1] },
  { rotate: 180, flip_h: false, flip_v: false, topLeft: [1, 1], topRight: [0, 1] },
  { rotate: 270, flip_h: false, flip_v: false, topLeft: [0, 1], topRight: [0, 0] },
  { rotate: 0, flip_h: true, flip_v: false, topLeft: [1, 0], topRight: [0, 0] },
  { rotate: 90, flip_h: true, flip_v: false, topLeft: [0, 0], topRight: [0, 1] },
  { rotate: 180, flip_h: true, flip_v: false, topLeft: [0, 1], topRight: [1, 1] },
  { rotate: 270, flip_h: true, flip_v: false, topLeft: [1, 1], topRight: [1, 0] },
  { rotate: 0, flip_h: false, flip_v: true, topLeft: [0, 1], topRight: [1, 1] },
  { rotate: 90, flip_h: false, flip_v: true, topLeft: [1, 1], topRight: [1, 0] },
  { rotate: 180, flip_h: false, flip_v: true, topLeft: [1, 0], topRight: [0, 0] },
  { rotate: 270, flip_h: false, flip_v: true, topLeft: [0, 0], topRight: [0, 1] },
  { rotate: 0, flip_h: true, flip_v: true, topLeft: [1, 1], topRight: [0, 1] },
  { rotate: 90, flip_h: true, flip_v: true, topLeft: [0, 1], topRight: [0, 0] },
  { rotate: 180, flip_h: true, flip_v: true, topLeft: [0, 0], topRight: [1, 0] },
  { rotate: 270, flip_h: true, flip_v: true, topLeft: [1, 0], topRight: [1, 1] },
];

const name = (o: { rotate: number; flip_h: boolean; flip_v: boolean }) => `${o.rotate}°${o.flip_h ? ' flip_h' : ''}${o.flip_v ? ' flip_v' : ''}`;

/** Applies a CSS matrix(a, b, c, d) about the centre to a point given as fractions of a w x h element; returns fractions of the oriented box. */
function throughCss(m: [number, number, number, number], u: number, v: number, w: number, h: number, swap: boolean): [number, number] {
  const [a, b, c, d] = m;
  const x = (u - 0.5) * w;
  const y = (v - 0.5) * h;
  const [bw, bh] = swap ? [h, w] : [w, h];
  return [(a * x + c * y) / bw + 0.5, (b * x + d * y) / bh + 0.5];
}

describe('orientation of the shown picture and the crop rectangle', () => {
  it.each(orientations)('$rotate° h=$flip_h v=$flip_v: corners land where the renderer puts them, and back', (o) => {
    expect(toRendered(o, 0, 0)).toEqual(o.topLeft);
    expect(toRendered(o, 1, 0)).toEqual(o.topRight);
    expect(toSource(o, ...o.topLeft)).toEqual([0, 0]);
    expect(toSource(o, ...o.topRight)).toEqual([1, 0]);
    // A point inside, both ways.
    const [x, y] = toRendered(o, 0.2, 0.7);
    const back = toSource(o, x, y);
    expect(back[0]).toBeCloseTo(0.2);
    expect(back[1]).toBeCloseTo(0.7);
  });

  it.each(orientations)('$rotate° h=$flip_h v=$flip_v: the CSS matrix shows the picture as the renderer orients it', (o) => {
    const swap = o.rotate % 180 !== 0;
    const m = orientationMatrix(o);
    const w = 400;
    const h = 200;
    for (const [u, v] of [[0, 0], [1, 0], [0.25, 0.75]] as [number, number][]) {
      const shown = throughCss(m, u, v, w, h, swap);
      const rendered = toRendered(o, u, v);
      expect(shown[0]).toBeCloseTo(rendered[0]);
      expect(shown[1]).toBeCloseTo(rendered[1]);
    }
    // A half turn with both flips is no change at all.
    const identity = m.every((v, i) => v === [1, 0, 0, 1][i]);
    expect(pictureTransform(o, 1, 0, 0)).toBe(identity ? '' : `matrix(${m.join(', ')}, 0, 0)`);
    expect(identity).toBe((o.rotate === 0 && !o.flip_h && !o.flip_v) || (o.rotate === 180 && o.flip_h && o.flip_v));
  });

  it('a crop drawn on the rendered picture keeps this region of the upright picture', () => {
    const crop = { x: 0, y: 0, width: 0.5, height: 0.25 };
    const cases: [{ rotate: number; flip_h: boolean; flip_v: boolean }, { x: number; y: number; width: number; height: number }][] = [
      [{ rotate: 0, flip_h: false, flip_v: false }, { x: 0, y: 0, width: 0.5, height: 0.25 }],
      [{ rotate: 90, flip_h: false, flip_v: false }, { x: 0, y: 0.5, width: 0.25, height: 0.5 }],
      [{ rotate: 180, flip_h: false, flip_v: false }, { x: 0.5, y: 0.75, width: 0.5, height: 0.25 }],
      [{ rotate: 270, flip_h: false, flip_v: false }, { x: 0.75, y: 0, width: 0.25, height: 0.5 }],
      [{ rotate: 90, flip_h: true, flip_v: false }, { x: 0, y: 0, width: 0.25, height: 0.5 }],
      [{ rotate: 90, flip_h: false, flip_v: true }, { x: 0.75, y: 0.5, width: 0.25, height: 0.5 }],
      [{ rotate: 0, flip_h: true, flip_v: true }, { x: 0.5, y: 0.75, width: 0.5, height: 0.25 }],
    ];
    for (const [o, expected] of cases) {
      const region = cropInSource(o, crop);
      for (const key of ['x', 'y', 'width', 'height'] as const) expect(region[key], `${name(o)} ${key}`).toBeCloseTo(expected[key]);
    }
  });

  it('the picture fits the area as rendered: a quarter turn swaps the box, flips do not', () => {
    const natural = { width: 400, height: 200 };
    const area = { width: 800, height: 600 };
    expect(fitPicture({ rotate: 0, flip_h: true, flip_v: false }, natural, area, 2)).toEqual({
      elementWidth: 800, elementHeight: 400, width: 800, height: 400, left: 0, top: 100,
    });
    expect(fitPicture({ rotate: 90, flip_h: false, flip_v: true }, natural, area, 10)).toEqual({
      elementWidth: 600, elementHeight: 300, width: 300, height: 600, left: 250, top: 0,
    });
    expect(fitPicture({ rotate: 270, flip_h: false, flip_v: false }, natural, area, 1)).toMatchObject({ width: 200, height: 400, left: 300, top: 100 });
    expect(fitPicture({ rotate: 0, flip_h: false, flip_v: false }, { width: 0, height: 0 }, area)).toBeNull();
  });
});

describe('dragging the crop rectangle', () => {
  const start = { x: 40, y: 30, w: 320, h: 240 };
  const W = 400;
  const H = 300;
  it.each([
    ['move stays inside', null, 500, -500, null, { x: 80, y: 0, w: 320, h: 240 }],
    ['east grows to the edge', 'e', 500, 0, null, { x: 40, y: 30, w: 360, h: 240 }],
    ['west keeps 20 px', 'w', 400, 0, null, { x: 340, y: 30, w: 20, h: 240 }],
    ['north-west to the corner', 'nw', -100, -100, null, { x: 0, y: 0, w: 360, h: 270 }],
    ['south keeps 20 px', 's', 0, -400, null, { x: 40, y: 30, w: 320, h: 20 }],
    ['1:1 on east: height follows the width', 'e', -120, 0, 1, { x: 40, y: 30, w: 200, h: 200 }],
    ['1:1 on east: cut at the bottom, width follows', 'e', 0, 0, 1, { x: 40, y: 30, w: 270, h: 270 }],
    ['16:9 on south: width follows the height, cut at the right', 's', 0, 0, 16 / 9, { x: 40, y: 30, w: 360, h: 202.5 }],
  ] as const)('%s', (_, handle, dx, dy, ratio, expected) => {
    const r = handle ? resizeRect(start, handle, dx, dy, W, H, ratio) : moveRect(start, dx, dy, W, H);
    expect(r).toEqual(expected);
  });
});

describe('the edit record', () => {
  it('reads stored text, falls back to the defaults, and writes keys in the stored order', () => {
    expect(parseEdits('not json')).toEqual(parseEdits(null));
    expect(hasChanges(parseEdits(null))).toBe(false);
    const e = parseEdits('{"version":1,"rotate":90,"flip_h":false,"flip_v":true,"crop":{"x":0.1,"y":0.2,"width":0.3,"height":0.4},"brightness":0,"contrast":0,"saturation":0,"sharpen":0}');
    expect(hasChanges(e)).toBe(true);
    expect(editsJson(e)).toBe('{"version":1,"rotate":90,"flip_h":false,"flip_v":true,"crop":{"x":0.1,"y":0.2,"width":0.3,"height":0.4},"brightness":0,"contrast":0,"saturation":0,"sharpen":0}');
    expect([rotateLeft(0), rotateRight(270), rotateRight(90), rotateLeft(90)]).toEqual([270, 0, 180, 0]);
  });
});

describe('fitRatio', () => {
  it.each([
    [{ x: 0, y: 0, w: 400, h: 300 }, 1, { x: 50, y: 0, w: 300, h: 300 }],
    [{ x: 0, y: 0, w: 400, h: 300 }, 16 / 9, { x: 0, y: 37.5, w: 400, h: 225 }],
    [{ x: 10, y: 10, w: 100, h: 100 }, 0.5, { x: 35, y: 10, w: 50, h: 100 }],
  ])('%o at %d keeps its centre and fits inside', (rect, ratio, expected) => {
    const r = fitRatio(rect, ratio);
    for (const k of ['x', 'y', 'w', 'h'] as const) expect(r[k]).toBeCloseTo(expected[k]);
  });
});

describe('the colour preview has the renderer\'s numbers', () => {
  /** A pixel (0..255) through the steps as the SVG filter primitives compute them, unclamped between steps as the renderer clamps. */
  function throughSteps(edits: EditInstructions, pixel: number[]): number[] {
    let p = pixel.map((v) => v / 255);
    for (const step of colourSteps(edits)) {
      if (step.kind === 'linear') p = p.map((v) => Math.min(1, Math.max(0, v * step.slope + step.intercept)));
      if (step.kind === 'matrix') {
        const m = step.values;
        p = [0, 1, 2].map((r) => Math.min(1, Math.max(0, m[r * 5] * p[0] + m[r * 5 + 1] * p[1] + m[r * 5 + 2] * p[2])));
      }
    }
    return p.map((v) => v * 255);
  }
  const edits = (change: Partial<EditInstructions>) => ({ ...defaultEdits(), ...change });
  // Values the renderer gives (brightness adds round(b × 0.8); saturation about the 0.299/0.587/0.114 luma).
  const cases: { change: Partial<EditInstructions>; pixel: number[]; rendered: number[] }[] = [
    { change: { brightness: 30 }, pixel: [120, 130, 140], rendered: [144, 154, 164] },
    { change: { brightness: 3 }, pixel: [10, 10, 10], rendered: [12, 12, 12] },
    { change: { brightness: 30, saturation: 60 }, pixel: [120, 130, 140], rendered: [139, 155, 171] },
    { change: { brightness: -30, saturation: -60 }, pixel: [20, 220, 220], rendered: [82, 161, 161] },
    { change: { contrast: 50 }, pixel: [100, 128, 200], rendered: [65, 128, 255] },
  ];
  it.each(cases)('$change on $pixel', ({ change, pixel, rendered }) => {
    const shown = throughSteps(edits(change), pixel);
    shown.forEach((v, i) => expect(Math.abs(v - rendered[i])).toBeLessThan(1));
  });

  it('adds no step for a record that changes no colour, and sharpens with the renderer\'s kernel', () => {
    expect(colourSteps(edits({ rotate: 90 }))).toEqual([]);
    expect(colourSteps(edits({ sharpen: 0.5 }))).toEqual([{ kind: 'convolve', kernel: [0, -0.5, 0, -0.5, 3, -0.5, 0, -0.5, 0] }]);
  });
});

describe('placePicture', () => {
  it('shows only the kept part, fitted and centred, with the element placed so the crop lands on the window', () => {
    const place = placePicture({ ...defaultEdits(), crop: { x: 0.25, y: 0.25, width: 0.5, height: 0.5 } }, { width: 400, height: 200 }, { width: 200, height: 200 }, 'contain')!;
    expect(place.window).toEqual({ left: 0, top: 50, width: 200, height: 100 });
    expect(place.element).toEqual({ left: -100, top: 0, width: 400, height: 200 });
  });

  it('covers a tile with the kept part of a turned picture', () => {
    const place = placePicture({ ...defaultEdits(), rotate: 90, crop: { x: 0, y: 0, width: 1, height: 0.5 } }, { width: 400, height: 200 }, { width: 100, height: 100 }, 'cover')!;
    // Turned, the picture is 200 x 400; its top half, 200 x 200, covers the tile at half size.
    expect(place.window).toEqual({ left: 0, top: 0, width: 100, height: 100 });
    expect(place.element).toEqual({ left: -50, top: 50, width: 200, height: 100 });
  });
});
