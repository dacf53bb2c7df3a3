// Reading the catalogue's date texts ("YYYY-MM-DD HH:MM:SS") for display. The times the catalogue
// stamps itself (a move to the trash, say) are UTC; dates taken from a camera carry no zone and are
// shown as they were written.

const DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?/;

function parts(text: string): number[] | null {
  const m = DATE_TIME.exec(text);
  return m ? m.slice(1).map((p) => Number(p ?? 0)) : null;
}

/** A time stamped by the catalogue (UTC), or null when the text is not a date. */
export function catalogueTime(text: string): Date | null {
  const p = parts(text);
  return p ? new Date(Date.UTC(p[0], p[1] - 1, p[2], p[3], p[4], p[5])) : null;
}

/** A date without zone (as a camera writes it), read as local time, or null when the text is not a date. */
export function localTime(text: string): Date | null {
  const p = parts(text);
  return p ? new Date(p[0], p[1] - 1, p[2], p[3], p[4], p[5]) : null;
}
