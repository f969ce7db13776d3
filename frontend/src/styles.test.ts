// Each screen's stylesheet styles that screen alone: every selector in
// src/features/NAME/*.css names a class that only NAME's own markup uses, so
// no rule of one screen (or of its dialogs) can reach another screen.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { describe, expect, it } from 'vitest';

const SRC = join(__dirname);

function files(dir: string, ext: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...files(p, ext));
    else if (name.endsWith(ext)) out.push(p);
  }
  return out;
}

// The feature a file belongs to ("tidy" for src/features/tidy/...), or "" for shared code.
function featureOf(path: string): string {
  const parts = relative(SRC, path).split(sep);
  return parts[0] === 'features' ? parts[1] : '';
}

// Class names written in the markup of each file: className="a b",
// className={`a ${x}`}, cls('a b') and the like; any word in a class string.
function classesUsed(text: string): Set<string> {
  const out = new Set<string>();
  const strings = text.matchAll(/className=(?:"([^"]*)"|\{([^}]*(?:\{[^}]*\}[^}]*)*)\})|cls\(([^)]*)\)|classList\.(?:add|toggle)\(([^)]*)\)/g);
  for (const m of strings) {
    for (const w of (m[1] ?? m[2] ?? m[3] ?? m[4] ?? '').matchAll(/[A-Za-z][\w-]*/g)) out.add(w[0]);
  }
  return out;
}

function selectors(css: string): string[] {
  // Comments and the heads of at-rules go; the rules inside @media stay.
  const plain = css.replace(/\/\*[\s\S]*?\*\//g, '').replace(/@[^{;]*\{/g, '');
  const out: string[] = [];
  for (const m of plain.matchAll(/([^{}@;]+)\{/g)) {
    const sel = m[1].trim();
    if (sel === '' || /^(from|to|\d+%)$/.test(sel)) continue;
    out.push(...sel.split(',').map((s) => s.trim()));
  }
  return out;
}

describe('screen styles', () => {
  const users = new Map<string, Set<string>>(); // class -> features whose markup uses it
  for (const f of files(SRC, '.tsx')) {
    const feature = featureOf(f) || '(shared)';
    for (const c of classesUsed(readFileSync(f, 'utf8'))) {
      if (!users.has(c)) users.set(c, new Set());
      users.get(c)!.add(feature);
    }
  }
  const owned = (c: string, feature: string) => {
    const u = users.get(c);
    return u !== undefined && u.size === 1 && u.has(feature);
  };

  it('scope every rule of a screen to that screen', () => {
    const leaks: string[] = [];
    for (const f of files(join(SRC, 'features'), '.css')) {
      const feature = featureOf(f);
      for (const sel of selectors(readFileSync(f, 'utf8'))) {
        const classes = [...sel.matchAll(/\.([A-Za-z][\w-]*)/g)].map((m) => m[1]);
        if (!classes.some((c) => owned(c, feature))) leaks.push(`${relative(SRC, f)}: ${sel}`);
      }
    }
    expect(leaks).toEqual([]);
  });
});
