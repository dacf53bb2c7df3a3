// Which indices of the grid are selected, in the order they joined, with the focus and the anchor
// that range selections start from.

export interface Modifiers {
  ctrl: boolean;
  shift: boolean;
}

export class Selection {
  // Replaced, never changed in place, so that what reads it is drawn again.
  private selected = $state.raw(new Set<number>());
  focus = $state(-1);
  anchor = $state(-1);

  has(index: number): boolean {
    return this.selected.has(index);
  }

  get size(): number {
    return this.selected.size;
  }

  /** The selected indices in the order they were added. */
  indices(): number[] {
    return [...this.selected];
  }

  first(): number | undefined {
    return this.selected.values().next().value;
  }

  /** Empties the selection; focus and anchor go too. */
  clear(): void {
    this.selected = new Set();
    this.focus = -1;
    this.anchor = -1;
  }

  /** Empties the selection; focus and anchor stay. */
  deselectAll(): void {
    this.selected = new Set();
  }

  /** The index alone, with focus and anchor on it. */
  only(index: number): void {
    this.selected = new Set([index]);
    this.focus = index;
    this.anchor = index;
  }

  /** `selected` with the indices from `a` to `b` added. */
  private static withRange(selected: Set<number>, a: number, b: number): Set<number> {
    for (let i = Math.min(a, b); i <= Math.max(a, b); i++) selected.add(i);
    return selected;
  }

  /** A click on a cell. */
  click(index: number, { ctrl, shift }: Modifiers): void {
    if (ctrl) {
      this.toggle(index);
      return;
    }
    if (shift && this.anchor >= 0) this.selected = Selection.withRange(new Set(this.selected), this.anchor, index);
    else {
      this.selected = new Set([index]);
      this.anchor = index;
    }
    this.focus = index;
  }

  /** Adds or removes one index, leaving the others; focus and anchor move there. */
  toggle(index: number): void {
    const next = new Set(this.selected);
    if (!next.delete(index)) next.add(index);
    this.selected = next;
    this.focus = index;
    this.anchor = index;
  }

  /** A navigation key moved the focus to `index`. */
  moveFocus(index: number, { ctrl, shift }: Modifiers): void {
    if (shift) {
      // Without an anchor the range starts at the old focus, which stays its start.
      if (this.anchor < 0) this.anchor = this.focus >= 0 ? this.focus : index;
      this.selected = Selection.withRange(new Set(), this.anchor, index);
    } else if (!ctrl) {
      this.selected = new Set([index]);
      this.anchor = index;
    }
    this.focus = index;
  }

  selectAll(totalCount: number): void {
    this.selected = totalCount > 0 ? Selection.withRange(new Set(), 0, totalCount - 1) : new Set();
  }
}
