import { describe, expect, it } from 'vitest';
import type { TidyOp } from './types';
import { buildTree, checkState, excludedPerFolder, folderOpIds, visibleRows, type Row } from './tree';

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

describe('folders that move as one thing', () => {
  const op = (id: string, sourceRel: string, targetRel: string, reason?: string): TidyOp => ({
    id,
    sourceRel,
    targetRel,
    sourceType: 'rule',
    confidence: 1,
    reason,
  });
  const ops: TidyOp[] = [
    op('a1', 'stuff/Blue Hour/01.flac', 'Audio/Blue Hour/01.flac', 'unit:stuff/Blue Hour'),
    op('a2', 'stuff/Blue Hour/CD2/01.flac', 'Audio/Blue Hour/CD2/01.flac', 'unit:stuff/Blue Hour'),
    op('a3', 'stuff/Blue Hour/cover.jpg', 'Audio/Blue Hour/cover.jpg', 'unit:stuff/Blue Hour'),
    op('s1', 'song.mp3', 'Audio/song.mp3'),
    op('p1', 'web/Recipe.html', 'Web Pages/Recipe.html', 'unit:web/Recipe_files'),
    op('p2', 'web/Recipe_files/a.png', 'Web Pages/Recipe_files/a.png', 'unit:web/Recipe_files'),
    op('w1', 'web/other.html', 'Web Pages/other.html'),
  ];
  const label = (r: Row) =>
    r.kind === 'folder' ? `${r.node.path}${r.node.unit ? ` <- ${r.node.unit}` : ''} (${r.node.end - r.node.start})` : r.kind === 'op' ? r.op.id : r.kind;

  it('shows each as one row holding all its files, never its files one by one', () => {
    const tree = buildTree(ops);
    const all = new Set(tree.folders.keys());
    expect(visibleRows(tree, all, []).map(label)).toEqual([
      'Audio (4)',
      'Audio/Blue Hour <- stuff/Blue Hour (3)',
      's1',
      'Web Pages (3)',
      'Web Pages/Recipe_files <- web/Recipe_files (2)',
      'w1',
    ]);
    expect(tree.folders.has('Audio/Blue Hour/CD2')).toBe(false);
  });

  it('is ticked and unticked as a whole', () => {
    const tree = buildTree(ops);
    const page = tree.folders.get('Web Pages/Recipe_files')!;
    expect(folderOpIds(tree, page).sort()).toEqual(['p1', 'p2']);
    const album = tree.folders.get('Audio/Blue Hour')!;
    const excluded = new Set(folderOpIds(tree, album));
    const counts = excludedPerFolder(tree, excluded);
    expect(checkState(counts.get(album.path) ?? 0, album.end - album.start)).toBe('unchecked');
    expect(checkState(counts.get('Audio') ?? 0, 4)).toBe('mixed');
  });
});
