// A failure that is let go on purpose says why, in the code and in the debug log, so that it can be
// told from one that was forgotten (the source rules test refuses a catch that drops its error
// without a word).
import { errorMessage } from './commandError';

/**
 * Notes `error` as let go for `reason` (a debug line) and returns `fallback`: in a catch block
 * `catch (e) { ignoreError(e, 'why') }`, on a promise `.catch((e) => ignoreError(e, 'why', null))`.
 */
export function ignoreError<T = undefined>(error: unknown, reason: string, fallback?: T): T {
  console.debug(`${reason} (let go):`, errorMessage(error));
  return fallback as T;
}
