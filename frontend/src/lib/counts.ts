// A count with its noun: "1 item", "2 items", "1,500 items".

/** `n` (with the thousands separated) and the noun, in the singular for one. */
export function counted(n: number, singular: string, plural = `${singular}s`): string {
  return `${n.toLocaleString()} ${n === 1 ? singular : plural}`;
}
