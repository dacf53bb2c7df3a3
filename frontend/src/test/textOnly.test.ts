// @vitest-environment node
/// <reference types="vite/client" />
// Texts from the back end and from files (names, paths, messages) reach the page only as text:
// no component or module of the front end inserts markup.
import { describe, expect, it } from 'vitest';

const files = import.meta.glob(['../**/*.svelte', '../**/*.ts', '!../**/*.test.ts'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

describe('front-end sources', () => {
  it('never insert markup', () => {
    expect(Object.keys(files).length).toBeGreaterThan(10);
    expect(Object.keys(files)).toContain('../shell/AppLayout.svelte');
    const offenders = Object.entries(files)
      .filter(([, text]) => /\{@html|\.innerHTML\s*=|\.outerHTML\s*=|insertAdjacentHTML|document\.write/.test(text))
      .map(([file]) => file);
    expect(offenders).toEqual([]);
  });
});
