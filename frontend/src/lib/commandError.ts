// The one kind of failure that a command call rejects with: the back end's error text, or the
// transport's own when the back end could not be reached, as the message.

export class CommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'CommandError';
  }
}

// A name that is taken, said as the person would say it rather than as the catalogue's
// constraint; the back end's texts stay as they are (callers rely on them).
const NAME_TAKEN: Record<string, string> = { 'tags.name': 'A tag', 'albums.name': 'An album' };

/**
 * The text to show for a failure: a command's own text, without a "CommandError:" prefix, with
 * a taken name said plainly; `name` is the name the person gave, if any.
 */
export function errorMessage(e: unknown, name?: string): string {
  const text = e instanceof Error ? e.message : String(e);
  const taken = /UNIQUE constraint failed: (\w+\.\w+)/.exec(text);
  if (taken && NAME_TAKEN[taken[1]]) {
    const what = NAME_TAKEN[taken[1]];
    return name ? `${what} named "${name}" already exists` : `${what} with that name already exists`;
  }
  return text;
}
