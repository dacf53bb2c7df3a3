// How every command wrapper calls the back end. Each passes its parameters under the command's
// camelCase argument keys and returns the command's result unchanged; a failure rejects with a
// `CommandError` carrying the back end's text. Optional arguments left unset (undefined or null)
// are not sent at all, so the back end sees them as none.
import { invoke } from '../framework';

/** The argument object without its unset members. */
export function compactArgs(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined && value !== null) out[key] = value;
  }
  return out;
}

export function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(command, compactArgs(args));
}
