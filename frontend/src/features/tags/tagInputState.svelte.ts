// The search-or-create field for tags: it searches tags by name as the user types, offers the
// ones found (less those the caller already has) and a row that creates a tag of the typed name
// when no tag has it, and moves a highlight over these rows with the arrow keys. The first
// suggestion that holds the typed text is highlighted, so that Enter takes the tag the user meant;
// a new tag beside it is the create row, chosen on purpose.
import { createTag, errorMessage, searchTags, type Tag } from '../../lib/api';
import { notices } from '../../lib/notices.svelte';

export const tagInputDelays = {
  /** From the last keystroke to the search. */
  search: 150,
  /** From leaving the field to closing the list, so that a click on a row still lands. */
  blur: 150,
};

/** Tags asked for per search. */
export const SUGGESTION_LIMIT = 10;

export interface TagInputHost {
  /** Ids of the tags not to suggest. */
  existingTagIds(): number[];
  onSelect(tag: Tag): void;
}

/** The catalogue's form of the current time (UTC), as the back end stamps a new row. */
function catalogueNow(): string {
  return new Date().toISOString().slice(0, 19).replace('T', ' ');
}

export class TagInputState {
  text = $state('');
  results = $state.raw<Tag[]>([]);
  open = $state(false);
  /** The highlighted row: an index into the suggestions, the create row after them, or -1 for none. */
  highlighted = $state(-1);
  searching = $state(false);
  creating = $state(false);

  private searchTimer: ReturnType<typeof setTimeout> | undefined;
  private blurTimer: ReturnType<typeof setTimeout> | undefined;
  /** Counts the searches, so that only the answer to the latest one is shown. */
  private searchRun = 0;
  /** The search of the current text, while it is due or under way. */
  private pending: { query: string; answer: Promise<void> | null } | null = null;

  constructor(private readonly host: TagInputHost) {}

  get query(): string {
    return this.text.trim();
  }

  get suggestions(): Tag[] {
    const leftOut = new Set(this.host.existingTagIds());
    return this.results.filter((tag) => !leftOut.has(tag.id));
  }

  /** Whether a new tag may be made of the text: no tag found, left-out ones included, has its name. */
  get createOffered(): boolean {
    const name = this.query.toLowerCase();
    return name !== '' && !this.results.some((tag) => tag.name.toLowerCase() === name);
  }

  get rowCount(): number {
    return this.suggestions.length + (this.createOffered ? 1 : 0);
  }

  get createHighlighted(): boolean {
    return this.createOffered && this.highlighted === this.suggestions.length;
  }

  /** Shows whether the list is to be drawn: open, with at least one row. */
  get listShown(): boolean {
    return this.open && this.rowCount > 0;
  }

  setText(text: string): void {
    this.text = text;
    this.cancelSearch();
    if (this.query === '') {
      this.results = [];
      this.open = false;
      this.highlighted = -1;
      return;
    }
    const query = this.query;
    this.pending = { query, answer: null };
    this.searchTimer = setTimeout(() => void this.startSearch(), tagInputDelays.search);
  }

  private cancelSearch(): void {
    clearTimeout(this.searchTimer);
    this.pending = null;
    this.searchRun++;
    this.searching = false;
  }

  /** Starts the due search now (once); resolves when its answer is in. */
  private startSearch(): Promise<void> {
    if (!this.pending) return Promise.resolve();
    clearTimeout(this.searchTimer);
    this.pending.answer ??= this.search(this.pending.query);
    return this.pending.answer;
  }

  private async search(query: string): Promise<void> {
    const run = ++this.searchRun;
    this.searching = true;
    try {
      const found = await searchTags(query, SUGGESTION_LIMIT);
      if (run !== this.searchRun) return;
      this.results = found;
      this.open = true;
      const typed = query.toLowerCase();
      this.highlighted = this.suggestions.findIndex((tag) => tag.name.toLowerCase().includes(typed));
    } catch (e) {
      if (run !== this.searchRun) return;
      console.error('Failed to search tags:', errorMessage(e));
      this.results = [];
    } finally {
      if (run === this.searchRun) {
        this.searching = false;
        this.pending = null;
      }
    }
  }

  keydown(event: KeyboardEvent): void {
    if (event.key === 'Enter') {
      event.preventDefault();
      // An Enter typed before the suggestions came waits for them: it means what they offer.
      if (this.pending) void this.startSearch().then(() => this.choose());
      else this.choose();
      return;
    }
    if (!this.open) return;
    if (event.key === 'ArrowDown') {
      event.preventDefault();
      this.highlighted = Math.min(this.highlighted + 1, this.rowCount - 1);
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      this.highlighted = Math.max(this.highlighted - 1, -1);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      this.open = false;
      this.highlighted = -1;
    }
  }

  /** Enter: the highlighted suggestion, else a new tag when one is offered. */
  private choose(): void {
    const suggestion = this.suggestions[this.highlighted];
    if (suggestion) this.select(suggestion);
    else if (this.createOffered) void this.create();
  }

  select(tag: Tag): void {
    this.host.onSelect(tag);
    this.cancelSearch();
    this.text = '';
    this.results = [];
    this.open = false;
    this.highlighted = -1;
  }

  /** Creates a tag of the typed name, without colour, and selects it. */
  async create(): Promise<void> {
    if (this.creating || !this.createOffered) return;
    const name = this.query;
    this.creating = true;
    try {
      const id = await createTag({ name });
      this.select({ id, name, color: null, item_count: 0, created_at: catalogueNow() });
    } catch (e) {
      notices.notify(`Failed to create tag: ${errorMessage(e, name)}`, 'error');
    } finally {
      this.creating = false;
    }
  }

  focus(): void {
    clearTimeout(this.blurTimer);
    if (this.query !== '' && this.results.length > 0) this.open = true;
  }

  blur(): void {
    clearTimeout(this.blurTimer);
    this.blurTimer = setTimeout(() => (this.open = false), tagInputDelays.blur);
  }

  dispose(): void {
    this.cancelSearch();
    clearTimeout(this.blurTimer);
  }
}
