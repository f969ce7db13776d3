import { describe, expect, it } from 'vitest';
import type { TidyOp } from './types';
import { buildTree, excludedPerFolder } from './tree';

// The plain reference: every excluded operation counts toward each folder
// on the way up from its target.
function naiveCounts(ops: TidyOp[], excluded: ReadonlySet<string>): Map<string, number> {
  const counts = new Map<string, number>();
  for (const op of ops) {
    if (!excluded.has(op.id)) continue;
    counts.set('', (counts.get('') ?? 0) + 1);
    const parts = op.targetRel.split('/').slice(0, -1);
    for (let i = 1; i <= parts.length; i++) {
      const folder = parts.slice(0, i).join('/');
      counts.set(folder, (counts.get(folder) ?? 0) + 1);
    }
  }
  return counts;
}

describe('excluded operations per folder', () => {
  it('gives the path walk on seeded random plans, whole plan under ""', () => {
    let seed = 99;
    const rand = (k: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % k;
    };
    for (let round = 0; round < 100; round++) {
      const ops: TidyOp[] = [];
      for (let i = 0, count = rand(60); i < count; i++) {
        const depth = rand(4);
        const folders = Array.from({ length: depth }, () => `d${rand(3)}`);
        ops.push({ id: `o${i}`, sourceRel: `f${i}`, targetRel: [...folders, `f${i}`].join('/'), sourceType: 'rule', confidence: 1 });
      }
      const excluded = new Set(ops.filter(() => rand(3) === 0).map((o) => o.id));
      excluded.add('not-in-plan');
      const got = excludedPerFolder(buildTree(ops), excluded);
      const want = naiveCounts(ops, excluded);
      expect(new Map([...got].sort()), `round ${round}`).toEqual(new Map([...want].sort()));
    }
  });
});
