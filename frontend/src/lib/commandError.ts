// The one kind of failure that a command call rejects with: the back end's error text, or the
// transport's own when the back end could not be reached, as the message.

export class CommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'CommandError';
  }
}

/** The text to show for a failure: a command's own text, without a "CommandError:" prefix. */
export function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
