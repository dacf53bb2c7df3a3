/// <reference types="vite/client" />
// Rules of the front end's sources that no type check sees: a caught error is never dropped without
// a word (a deliberate one goes through `ignoreError` with its reason), the shared components open
// no feature view and no part of the shell, and colours come from the theme's names.
import { describe, expect, it } from 'vitest';

const files = import.meta.glob(['../**/*.svelte', '../**/*.ts', '../**/*.css', '!../**/*.test.ts'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

/** The text between the bracket at `open` and its partner. */
function enclosed(text: string, open: number): string {
  const [left, right] = text[open] === '{' ? ['{', '}'] : ['(', ')'];
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === left) depth++;
    else if (text[i] === right && --depth === 0) return text.slice(open + 1, i);
  }
  return text.slice(open + 1);
}

/** Whether a handler's body says something of the error it was given as `name`. */
function speaks(body: string, name: string | undefined): boolean {
  const code = body.replace(/\/\/[^\n]*|\/\*[\s\S]*?\*\//g, '');
  return (name !== undefined && new RegExp(`\\b${name}\\b`).test(code)) || /\bthrow\b|\bconsole\./.test(code);
}

/** The lines of `text` with a catch block or a promise's catch handler that drops its error unsaid. */
function silentCatches(text: string): number[] {
  const lines: number[] = [];
  const lineOf = (at: number) => text.slice(0, at).split('\n').length;
  for (const m of text.matchAll(/\bcatch\s*(?:\(\s*(\w+)\s*\))?\s*\{/g)) {
    if (text[m.index - 1] === '.') continue;
    if (!speaks(enclosed(text, m.index + m[0].length - 1), m[1])) lines.push(lineOf(m.index));
  }
  for (const m of text.matchAll(/\.catch\(/g)) {
    const handler = enclosed(text, m.index + m[0].length - 1);
    const arrow = /^\s*(?:\(\s*(\w*)\s*(?::[^)]*)?\)|(\w+))\s*=>([\s\S]*)$/.exec(handler);
    if (arrow && !speaks(arrow[3], arrow[1] || arrow[2] || undefined)) lines.push(lineOf(m.index));
  }
  return lines;
}

describe('the silent catch rule', () => {
  it.each([
    ['try { a(); } catch {}', [1]],
    ['try { a(); } catch (e) {}', [1]],
    ['try { a(); } catch {\n  // nothing to do\n}', [1]],
    ['try { n = a(); } catch {\n  n = 0;\n}', [1]],
    ['p.catch(() => {});', [1]],
    ['p.catch(() => null);', [1]],
    ['p.catch((e) => 0);', [1]],
    ['x();\np.then(f).catch(() => {})', [2]],
    ["try { a(); } catch (e) {\n  ignoreError(e, 'why');\n}", []],
    ['try { a(); } catch (e) { this.error = errorMessage(e); }', []],
    ["try { a(); } catch { throw new Error('unreadable'); }", []],
    ["try { a(); } catch { console.error('no payload'); }", []],
    ["p.catch((e) => ignoreError(e, 'why', null));", []],
    ["p.catch((e) => console.warn('x', e));", []],
    ['p.catch(onFailure);', []],
  ])('%j is silent on lines %j', (text, lines) => {
    expect(silentCatches(text)).toEqual(lines);
  });
});

describe('front-end sources', () => {
  it('drop no caught error without a word', () => {
    expect(Object.keys(files).length).toBeGreaterThan(10);
    const offenders = Object.entries(files).flatMap(([file, text]) => silentCatches(text).map((line) => `${file}:${line}`));
    expect(offenders).toEqual([]);
  });

  it('keep the shared components free of feature views and of the shell', () => {
    const shared = Object.entries(files).filter(([file]) => file.startsWith('../components/'));
    expect(shared.length).toBeGreaterThan(5);
    const offenders = shared
      .filter(([, text]) => /from\s+'(?:\.\.\/)+(?:features|shell)\//.test(text))
      .map(([file]) => file);
    expect(offenders).toEqual([]);
  });

  it('name their colours only in the theme', () => {
    const literal = /#[0-9a-f]{3,8}\b|\b(?:rgba?|hsla?)\(|(?<![\w-])(?:white|black)(?![\w-])/i;
    const offenders = Object.entries(files)
      .filter(([file]) => file.endsWith('.svelte') || (file.endsWith('.css') && file !== '../theme.css'))
      .flatMap(([file, text]) =>
        text
          .replace(/\/\*[\s\S]*?\*\//g, '')
          .split('\n')
          .flatMap((line, i) => (literal.test(line) && /color|background|border|fill|stroke|shadow|outline/i.test(line) ? [`${file}:${i + 1}`] : [])),
      );
    expect(Object.keys(files)).toContain('../theme.css');
    expect(offenders).toEqual([]);
  });
});
