// How tags look: the colours the tag editor offers and the chip of a coloured tag.

/** The editor's colour swatches, in the order shown. */
export const TAG_COLORS = [
  '#ef4444',
  '#f97316',
  '#f59e0b',
  '#eab308',
  '#84cc16',
  '#22c55e',
  '#14b8a6',
  '#06b6d4',
  '#3b82f6',
  '#6366f1',
  '#8b5cf6',
  '#a855f7',
  '#d946ef',
  '#ec4899',
  '#6b7280',
];

/** The colour of a new tag. */
export const DEFAULT_TAG_COLOR = '#3b82f6';

/**
 * The inline style of a tag's chip: the colour with the alpha digits "20" behind (about an eighth
 * of its strength), the colour itself for the border, and for the text the colour lightened by
 * half with the theme's text colour, readable on the dark chip whatever the colour (a blue or a
 * grey name in its own colour is not). A tag without colour has none.
 */
export function chipStyle(color: string | null | undefined): string {
  if (!color) return '';
  return `background-color: ${color}20; border-color: ${color}; color: color-mix(in srgb, ${color} 50%, var(--text))`;
}
