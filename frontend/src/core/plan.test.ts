import { describe, expect, it } from 'vitest';
import type { TidyOp } from './types';
import {
  aiMerge,
  defaultExclusions,
  fallbackOps,
  groupName,
  isDrop,
  mergeAIBatch,
  mergeBySource,
  nameCore,
  nameGrouping,
  nextFreeName,
  remainingUnmatched,
  uniqueTargets,
} from './plan';

let n = 0;
function op(sourceRel: string, targetRel: string, extra: Partial<TidyOp> = {}): TidyOp {
  return { id: `op${++n}`, sourceRel, targetRel, sourceType: 'rule', confidence: 1, ...extra };
}

describe('unique targets and next free name', () => {
  it('renames later claims of a taken target', () => {
    const out = uniqueTargets([op('a.txt', 'Docs/a.txt'), op('x/a.txt', 'Docs/a.txt'), op('y/a.txt', 'Docs/a.txt')]);
    expect(out.map((o) => [o.targetRel, o.conflict])).toEqual([
      ['Docs/a.txt', false],
      ['Docs/a (1).txt', true],
      ['Docs/a (2).txt', true],
    ]);
  });

  it.each([
    ['.env', ['.env'], '.env (1)'],
    ['Docs/a.tar.gz', ['Docs/a.tar.gz'], 'Docs/a.tar (1).gz'],
    ['README', ['README', 'README (1)'], 'README (2)'],
    ['x/.hidden', [], 'x/.hidden (1)'],
  ])('%s', (path, taken, want) => {
    expect(nextFreeName(path, new Set(taken))).toBe(want);
  });

  it('lets drops keep their target', () => {
    const out = uniqueTargets([
      op('a.txt', 'Docs/a.txt'),
      op('b.txt', 'Docs/a.txt', { type: 'trash', sourceType: 'dedup' }),
    ]);
    expect(out[1].targetRel).toBe('Docs/a.txt');
    expect(out[1].conflict).toBe(false);
  });
});

// The plain reference: one pass per operation over everything kept so far.
function naiveMerge(ops: TidyOp[]): TidyOp[] {
  const out: TidyOp[] = [];
  for (const o of ops) {
    const i = out.findIndex((k) => k.sourceRel === o.sourceRel);
    if (i < 0) out.push(o);
    else if (!(isDrop(out[i]) && !isDrop(o))) out[i] = o;
  }
  return out;
}

describe('merge by source', () => {
  it('matches the plain reference on seeded random inputs', () => {
    let seed = 12345;
    const rand = (k: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % k;
    };
    for (let round = 0; round < 200; round++) {
      const ops: TidyOp[] = [];
      const count = rand(30);
      for (let i = 0; i < count; i++) {
        const kind = rand(4);
        ops.push(
          op(`f${rand(8)}.txt`, `T/${rand(5)}.txt`, {
            type: kind === 0 ? 'trash' : 'move',
            sourceType: kind === 1 ? 'dedup' : kind === 2 ? 'ai' : 'rule',
            reason: kind === 3 && rand(2) === 0 ? 'duplicate-drop:x' : undefined,
          }),
        );
      }
      expect(mergeBySource(ops), `round ${round}`).toEqual(naiveMerge(ops));
    }
  });

  it('never replaces a drop by a move', () => {
    const drop = op('a.txt', 'a.txt', { type: 'trash' });
    const move = op('a.txt', 'Docs/a.txt');
    expect(mergeBySource([drop, move])).toEqual([drop]);
    expect(mergeBySource([move, drop])).toEqual([drop]);
  });
});

describe('AI merge', () => {
  it('adds AI operations and replaces earlier ones for the same source', () => {
    const a = op('a.txt', 'Docs/a.txt');
    const b = op('b.bin', 'Unsorted/b.bin', { sourceType: 'fallback' });
    const ai = op('b.bin', 'Data/b.bin', { sourceType: 'ai' });
    expect(aiMerge([a, b], [ai])).toEqual([a, ai]);
  });

  it('re-targets a duplicate to its kept copy and drops duplicate-drop sources', () => {
    const keep = op('report.pdf', 'Docs/report.pdf');
    const other = op('copy.pdf', 'Docs/copy.pdf');
    const gone = op('old.pdf', 'Docs/old.pdf');
    const dup = op('copy.pdf', 'copy.pdf', { sourceType: 'dedup', type: 'trash', reason: 'duplicate:report.pdf' });
    const dd = op('old.pdf', 'old.pdf', { sourceType: 'dedup', reason: 'duplicate-drop:report.pdf' });
    const out = aiMerge([keep, other, gone], [dup, dd]);
    expect(out.map((o) => [o.sourceRel, o.targetRel])).toEqual([
      ['report.pdf', 'Docs/report.pdf'],
      ['copy.pdf', 'Docs/report.pdf'],
    ]);
  });
});

describe('name grouping', () => {
  it('files a film and its subtitles into one folder named after them', () => {
    const out = nameGrouping([
      op('Movie.Name.2019.1080p.mkv', 'Videos/Movie.Name.2019.1080p.mkv'),
      op('Movie.Name.2019.srt', 'Subtitles/Movie.Name.2019.srt'),
    ]);
    expect(out.map((o) => o.targetRel)).toEqual([
      'Videos/Movie.Name/Movie.Name.2019.1080p.mkv',
      'Videos/Movie.Name/Movie.Name.2019.srt',
    ]);
  });

  it.each([
    ['a one-character shared token', ['a.x.mkv', 'a.y.srt']],
    ['different folders', ['one/Show.mkv', 'two/Show.srt']],
    ['no media member', ['Show.ass', 'Show.srt']],
  ])('leaves alone: %s', (_label, files) => {
    const ops = files.map((f) => op(f, `Cat/${f.split('/').pop()}`));
    expect(nameGrouping(ops).map((o) => o.targetRel)).toEqual(ops.map((o) => o.targetRel));
  });

  it('keeps a group whose top folder already carries its name', () => {
    const ops = [op('song.mp3', 'song/song.mp3'), op('song.lrc', 'song/song.lrc')];
    expect(nameGrouping(ops).map((o) => o.targetRel)).toEqual(['song/song.lrc', 'song/song.mp3']);
  });

  it('makes targets unique in source order, drops included', () => {
    const out = nameGrouping([op('b.txt', 'Docs/a.txt'), op('a.txt', 'Docs/a.txt')]);
    expect(out.map((o) => [o.sourceRel, o.targetRel, !!o.conflict])).toEqual([
      ['a.txt', 'Docs/a.txt', false],
      ['b.txt', 'Docs/a (1).txt', true],
    ]);
  });

  it('names a group by the longest common run, spelled as in the file', () => {
    const cores = ['the big show s01', 'The_Big-Show'].map(nameCore);
    expect(groupName(cores)).toBe('The_Big-Show');
    expect(nameCore('Movie.Name.2019.1080p.x264').core).toEqual(['movie', 'name']);
  });

  it('groups 20,000 operations in one folder quickly enough to stay linear', () => {
    const ops: TidyOp[] = [];
    for (let i = 0; i < 20000; i++) ops.push(op(`clip ${i} take.mp4`, `Videos/clip ${i} take.mp4`));
    const t0 = performance.now();
    const out = nameGrouping(ops);
    expect(out).toHaveLength(20000);
    // Not a timing goal (the benchmark has those); a quadratic pass would
    // take minutes here.
    expect(performance.now() - t0).toBeLessThan(20000);
  });
});

describe('fallback and exclusions', () => {
  it('files unmatched files into the unsorted folder unless already there', () => {
    const ops = fallbackOps(['x/a.bin', 'Unsorted/b.bin', 'c'], 'Unsorted');
    expect(ops.map((o) => [o.id, o.targetRel, o.sourceType, o.reason])).toEqual([
      ['fallback-0', 'Unsorted/a.bin', 'fallback', 'fallback:unsorted'],
      ['fallback-2', 'Unsorted/c', 'fallback', 'fallback:unsorted'],
    ]);
  });

  it.each([
    ['keep', ['d1', 'd2']],
    ['delete', []],
    ['keep_all', []],
    [undefined, []],
  ])('policy %s', (policy, want) => {
    const ops = [
      { ...op('a', 'A/a'), id: 'm' },
      { ...op('b', 'b', { type: 'trash' }), id: 'd1' },
      { ...op('c', 'c', { sourceType: 'dedup' }), id: 'd2' },
      { ...op('d', 'd', { sourceType: 'dedup', reason: 'duplicate-drop:a' }), id: 'dd' },
    ];
    expect(defaultExclusions(ops, policy)).toEqual(want);
  });
});

describe('incremental AI merge', () => {
  const strip = (ops: TidyOp[]) => ops.map((o) => [o.id, o.sourceRel, o.targetRel, o.type ?? 'move']);

  it('gives the plain merge on seeded random plans and batches', () => {
    let seed = 777;
    const rand = (k: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % k;
    };
    for (let round = 0; round < 60; round++) {
      const start: TidyOp[] = [];
      for (let i = 0, count = rand(40); i < count; i++) {
        start.push(op(`s${rand(30)}.txt`, `D${rand(4)}/${rand(6)}.txt`, rand(8) === 0 ? { type: 'trash', sourceType: 'dedup' } : {}));
      }
      let fast = uniqueTargets(mergeBySource(start));
      let slow = fast;
      let unmatchedFast = Array.from({ length: 30 }, (_, i) => `s${i}.txt`).filter((p) => !fast.some((o) => o.sourceRel === p));
      let unmatchedSlow = unmatchedFast;
      for (let b = 0, batches = 1 + rand(6); b < batches; b++) {
        const batch: TidyOp[] = [];
        for (let i = 0, count = 1 + rand(12); i < count; i++) {
          const drop = rand(15) === 0;
          batch.push(
            op(`s${rand(34)}.txt`, `D${rand(5)}/${rand(6)}.txt`, {
              sourceType: drop ? 'dedup' : 'ai',
              type: drop ? 'trash' : 'move',
              reason: drop ? 'duplicate:3.txt' : undefined,
            }),
          );
        }
        const got = mergeAIBatch(fast, batch, unmatchedFast);
        slow = uniqueTargets(aiMerge(slow, batch));
        unmatchedSlow = remainingUnmatched(unmatchedSlow, slow);
        expect(strip(got.ops), `round ${round} batch ${b}`).toEqual(strip(slow));
        expect(got.unmatched, `round ${round} batch ${b}`).toEqual(unmatchedSlow);
        fast = got.ops;
        unmatchedFast = got.unmatched;
      }
    }
  });

  it('leaves the operations of folders a batch does not reach untouched', () => {
    const plan = uniqueTargets([op('a.txt', 'Docs/a.txt'), op('b/a.txt', 'Docs/a.txt'), op('c.jpg', 'Pics/c.jpg')]);
    const got = mergeAIBatch(plan, [op('d.bin', 'Data/d.bin', { sourceType: 'ai' })], ['d.bin', 'e.bin']);
    expect(got.ops.slice(0, 3).every((o, i) => o === plan[i])).toBe(true);
    // A later batch does not clear the mark of a target renamed before.
    expect(got.ops[1]).toMatchObject({ targetRel: 'Docs/a (1).txt', conflict: true });
    expect(got.unmatched).toEqual(['e.bin']);
  });
});
