// The edit record as the editor builds it, and the geometry of the picture as the renderer will
// produce it. The renderer (image/edits.cpp) turns the upright picture clockwise by `rotate`, then
// flips it horizontally, then vertically, then crops by fractions of that result. The viewer shows
// the picture oriented the same way, and the crop rectangle covers the oriented picture, so that
// the fractions the user draws are the fractions the renderer crops.
import type { CropRegion, EditInstructions } from './api';
import { ignoreError } from './ignoreError';

export const defaultEdits = (): EditInstructions => ({
  version: 1,
  rotate: 0,
  flip_h: false,
  flip_v: false,
  crop: null,
  brightness: 0,
  contrast: 0,
  saturation: 0,
  sharpen: 0,
});

/** The stored record, or the default edits when there is none or it does not read. */
export function parseEdits(text: string | null | undefined): EditInstructions {
  if (!text) return defaultEdits();
  try {
    const value = JSON.parse(text);
    if (!value || typeof value !== 'object') return defaultEdits();
    return { ...defaultEdits(), ...value, crop: value.crop ?? null };
  } catch (e) {
    return ignoreError(e, 'Unreadable edit record: the default edits', defaultEdits());
  }
}

/** The record as JSON text, keys in the stored order. */
export function editsJson(e: EditInstructions): string {
  const crop = e.crop ? { x: e.crop.x, y: e.crop.y, width: e.crop.width, height: e.crop.height } : null;
  return JSON.stringify({
    version: e.version,
    rotate: e.rotate,
    flip_h: e.flip_h,
    flip_v: e.flip_v,
    crop,
    brightness: e.brightness,
    contrast: e.contrast,
    saturation: e.saturation,
    sharpen: e.sharpen,
  });
}

export function hasChanges(e: EditInstructions): boolean {
  return e.rotate !== 0 || e.flip_h || e.flip_v || !!e.crop || e.brightness !== 0 || e.contrast !== 0 || e.saturation !== 0 || e.sharpen !== 0;
}

export const rotateLeft = (r: number) => (((r - 90) % 360) + 360) % 360;
export const rotateRight = (r: number) => (r + 90) % 360;

export const NEW_CROP: CropRegion = { x: 0.1, y: 0.1, width: 0.8, height: 0.8 };

type Orientation = Pick<EditInstructions, 'rotate' | 'flip_h' | 'flip_v'>;

/** Quarter turns clockwise, 0 to 3 (the renderer turns only by multiples of 90). */
function quarterTurns(rotate: number): number {
  const r = ((rotate % 360) + 360) % 360;
  return r % 90 === 0 ? r / 90 : 0;
}

/** Whether the rendered picture has the upright picture's width and height swapped. */
export const swapsSides = (o: Orientation) => quarterTurns(o.rotate) % 2 === 1;

/**
 * Where a point of the upright picture (u, v as fractions, 0..1 from the top-left corner) lands in
 * the rendered picture, as fractions of the rendered picture.
 */
export function toRendered(o: Orientation, u: number, v: number): [number, number] {
  let x = u;
  let y = v;
  for (let i = 0; i < quarterTurns(o.rotate); i++) [x, y] = [1 - y, x];
  if (o.flip_h) x = 1 - x;
  if (o.flip_v) y = 1 - y;
  return [x, y];
}

/** The point of the upright picture that lands on (x, y) of the rendered picture (fractions). */
export function toSource(o: Orientation, x: number, y: number): [number, number] {
  if (o.flip_v) y = 1 - y;
  if (o.flip_h) x = 1 - x;
  for (let i = 0; i < quarterTurns(o.rotate); i++) [x, y] = [y, 1 - x];
  return [x, y];
}

/** The region of the upright picture that a crop of the rendered picture keeps. */
export function cropInSource(o: Orientation, crop: CropRegion): CropRegion {
  const [ax, ay] = toSource(o, crop.x, crop.y);
  const [bx, by] = toSource(o, crop.x + crop.width, crop.y + crop.height);
  return { x: Math.min(ax, bx), y: Math.min(ay, by), width: Math.abs(bx - ax), height: Math.abs(by - ay) };
}

/**
 * The 2x2 matrix (a, b, c, d of CSS `matrix()`) that orients the picture element about its
 * centre in screen pixels: a column (a, b) is where the element's x axis goes, (c, d) its y axis.
 */
export function orientationMatrix(o: Orientation): [number, number, number, number] {
  const turns = quarterTurns(o.rotate);
  // A clockwise quarter turn in screen coordinates (y down): x axis -> (0, 1), y axis -> (-1, 0).
  let a = 1, b = 0, c = 0, d = 1;
  for (let i = 0; i < turns; i++) [a, b, c, d] = [-b, a, -d, c];
  if (o.flip_h) [a, c] = [-a, -c];
  if (o.flip_v) [b, d] = [-b, -d];
  return [a, b, c, d];
}

/** The CSS transform of the picture: zoom (outermost, in screen pixels) and the renderer's orientation. */
export function pictureTransform(o: Orientation, zoom: number, panX: number, panY: number): string {
  const parts: string[] = [];
  if (zoom > 1.01) parts.push(`scale(${zoom}) translate(${panX / zoom}px, ${panY / zoom}px)`);
  const [a, b, c, d] = orientationMatrix(o);
  if (!(a === 1 && b === 0 && c === 0 && d === 1)) parts.push(`matrix(${a}, ${b}, ${c}, ${d}, 0, 0)`);
  return parts.join(' ');
}

/** Rounds half away from zero, as the renderer does. */
const roundAway = (v: number) => Math.sign(v) * Math.round(Math.abs(v));

/** One step of the colour preview, an SVG filter primitive with the renderer's own numbers. */
export type ColourStep =
  | { kind: 'linear'; slope: number; intercept: number }
  | { kind: 'matrix'; values: number[] }
  | { kind: 'convolve'; kernel: number[] };

/**
 * The renderer's colour steps, in its order, on samples from 0 to 1: brightness adds
 * round(brightness × 0.8) to each colour sample of 255, contrast scales about the middle by
 * ((contrast + 100) / 100)², saturation moves each colour from the luma (0.299 R + 0.587 G +
 * 0.114 B) by the factor saturation / 100 + 1, sharpening convolves with the 3 × 3 kernel of
 * centre 4s + 1 and sides -s. So the preview shows what an edited copy will hold.
 */
export function colourSteps(e: EditInstructions): ColourStep[] {
  const steps: ColourStep[] = [];
  if (e.brightness !== 0) steps.push({ kind: 'linear', slope: 1, intercept: roundAway(e.brightness * 0.8) / 255 });
  if (e.contrast !== 0) {
    const p = ((e.contrast + 100) / 100) ** 2;
    steps.push({ kind: 'linear', slope: p, intercept: 0.5 - 0.5 * p });
  }
  if (e.saturation !== 0) {
    const f = e.saturation / 100 + 1;
    const luma = [0.299, 0.587, 0.114];
    const row = (channel: number) => [...luma.map((w, i) => (1 - f) * w + (i === channel ? f : 0)), 0, 0];
    steps.push({ kind: 'matrix', values: [...row(0), ...row(1), ...row(2), 0, 0, 0, 1, 0] });
  }
  if (e.sharpen > 0) {
    const s = e.sharpen;
    steps.push({ kind: 'convolve', kernel: [0, -s, 0, -s, 4 * s + 1, -s, 0, -s, 0] });
  }
  return steps;
}

export interface PictureBox {
  /** The element's own (unoriented) size, centred in the area. */
  elementWidth: number;
  elementHeight: number;
  /** The oriented picture on screen: the box the crop rectangle covers. */
  width: number;
  height: number;
  left: number;
  top: number;
}

/**
 * Lays the picture out in an area: the oriented picture fits the area, keeps the proportions of
 * the upright picture (natural width and height) and is not enlarged beyond `maxScale`.
 */
export function fitPicture(
  o: Orientation,
  natural: { width: number; height: number },
  area: { width: number; height: number },
  maxScale = 1,
): PictureBox | null {
  if (!(natural.width > 0 && natural.height > 0 && area.width > 0 && area.height > 0)) return null;
  const swap = swapsSides(o);
  const ow = swap ? natural.height : natural.width;
  const oh = swap ? natural.width : natural.height;
  const scale = Math.min(area.width / ow, area.height / oh, maxScale);
  const width = ow * scale;
  const height = oh * scale;
  return {
    elementWidth: natural.width * scale,
    elementHeight: natural.height * scale,
    width,
    height,
    left: (area.width - width) / 2,
    top: (area.height - height) / 2,
  };
}

/** Where the picture element and the window that shows it lie, in pixels of the area. */
export interface PicturePlacement {
  /** The visible part: the kept rectangle of the oriented picture. */
  window: { left: number; top: number; width: number; height: number };
  /** The element's own (unoriented) size and place, centred on the oriented picture. */
  element: { left: number; top: number; width: number; height: number };
}

/**
 * Places the picture as the renderer will make it: oriented, and cut to its crop (the whole
 * picture without one). The kept part is centred in the area and either fits in it, not enlarged
 * beyond `maxScale` ('contain', the viewer), or covers it (a grid tile).
 */
export function placePicture(
  e: Orientation & Pick<EditInstructions, 'crop'>,
  natural: { width: number; height: number },
  area: { width: number; height: number },
  fit: 'contain' | 'cover',
  maxScale = 1,
): PicturePlacement | null {
  if (!(natural.width > 0 && natural.height > 0 && area.width > 0 && area.height > 0)) return null;
  const swap = swapsSides(e);
  const ow = swap ? natural.height : natural.width;
  const oh = swap ? natural.width : natural.height;
  const crop = e.crop ?? { x: 0, y: 0, width: 1, height: 1 };
  const kept = { width: ow * Math.max(crop.width, 1e-6), height: oh * Math.max(crop.height, 1e-6) };
  const scale =
    fit === 'contain'
      ? Math.min(area.width / kept.width, area.height / kept.height, maxScale)
      : Math.max(area.width / kept.width, area.height / kept.height);
  const width = kept.width * scale;
  const height = kept.height * scale;
  const window = { left: (area.width - width) / 2, top: (area.height - height) / 2, width, height };
  const centreX = window.left - crop.x * ow * scale + (ow * scale) / 2;
  const centreY = window.top - crop.y * oh * scale + (oh * scale) / 2;
  const ew = natural.width * scale;
  const eh = natural.height * scale;
  return { window, element: { left: centreX - ew / 2, top: centreY - eh / 2, width: ew, height: eh } };
}

// The crop rectangle's drag in pixels of the box it covers.
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}
export type Handle = 'nw' | 'n' | 'ne' | 'e' | 'se' | 's' | 'sw' | 'w';
export const HANDLES: Handle[] = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];
export const MIN_SIDE = 20;

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

export function cropToRect(crop: CropRegion, W: number, H: number): Rect {
  return { x: crop.x * W, y: crop.y * H, w: crop.width * W, h: crop.height * H };
}

export function rectToCrop(r: Rect, W: number, H: number): CropRegion {
  return { x: r.x / W, y: r.y / H, width: r.w / W, height: r.h / H };
}

/** The rectangle moved by (dx, dy) from where it was at the press, kept inside the box. */
export function moveRect(start: Rect, dx: number, dy: number, W: number, H: number): Rect {
  return { ...start, x: clamp(start.x + dx, 0, W - start.w), y: clamp(start.y + dy, 0, H - start.h) };
}

/** The rectangle narrowed (or flattened) about its centre to `ratio` (width / height), as a ratio button does. */
export function fitRatio(r: Rect, ratio: number): Rect {
  if (!(ratio > 0) || r.w <= 0 || r.h <= 0) return r;
  const w = Math.min(r.w, r.h * ratio);
  const h = w / ratio;
  return { x: r.x + (r.w - w) / 2, y: r.y + (r.h - h) / 2, w, h };
}

/** The rectangle resized by a handle's travel (dx, dy), sides at least 20 px, with an optional ratio. */
export function resizeRect(start: Rect, handle: Handle, dx: number, dy: number, W: number, H: number, ratio: number | null): Rect {
  let { x, y, w, h } = start;
  if (handle.includes('e')) w = clamp(start.w + dx, MIN_SIDE, W - start.x);
  if (handle.includes('w')) {
    const d = clamp(dx, -start.x, start.w - MIN_SIDE);
    x = start.x + d;
    w = start.w - d;
  }
  if (handle.includes('s')) h = clamp(start.h + dy, MIN_SIDE, H - start.y);
  if (handle.includes('n')) {
    const d = clamp(dy, -start.y, start.h - MIN_SIDE);
    y = start.y + d;
    h = start.h - d;
  }
  if (ratio) {
    if (handle.includes('e') || handle.includes('w')) {
      h = w / ratio;
      if (y + h > H) {
        h = H - y;
        w = h * ratio;
      }
    } else {
      w = h * ratio;
      if (x + w > W) {
        w = W - x;
        h = w / ratio;
      }
    }
  }
  return { x, y, w, h };
}
