import { describe, expect, it } from 'vitest';
import { decodePlan, keptItems, type CompactPlan } from './compact';
import type { TidyOp } from './types';

const columns = (over: Partial<CompactPlan> = {}): CompactPlan => ({
  taskId: 't1',
  sourceRoot: '/r',
  count: 4,
  ids: 'i0/i1/i2/i3',
  dirs: ['', 'Docs', 'a/b', 'Pictures/2023'],
  source: [0, 2, 0, 2],
  sourceNames: 'report.pdf/caf\udce9.jpg/x (1).txt/old.pdf',
  target: [1, 3, 0, 1],
  targetNames: '/Caf\udce9 (1).jpg/x.txt/',
  kinds: [
    { type: 'move', sourceType: 'rule', rulePackId: 'general', ruleId: 'docs', confidence: 1, reason: 'ext .pdf' },
    { type: 'move', sourceType: 'rule', confidence: 0.5 },
    { sourceType: 'dedup', confidence: 1 },
  ],
  kind: [0, 1, 2, 0],
  conflicts: [1],
  ...over,
});

const docs = { type: 'move', sourceType: 'rule', rulePackId: 'general', ruleId: 'docs', confidence: 1, reason: 'ext .pdf' };
const expected: TidyOp[] = [
  { id: 'i0', sourceRel: 'report.pdf', targetRel: 'Docs/report.pdf', ...docs },
  { id: 'i1', type: 'move', sourceRel: 'a/b/caf\udce9.jpg', targetRel: 'Pictures/2023/Caf\udce9 (1).jpg', sourceType: 'rule', confidence: 0.5, conflict: true },
  { id: 'i2', sourceRel: 'x (1).txt', targetRel: 'x.txt', sourceType: 'dedup', confidence: 1 },
  { id: 'i3', sourceRel: 'a/b/old.pdf', targetRel: 'Docs/old.pdf', ...docs },
];

describe('compact plan', () => {
  it.each([
    ['ids joined', columns()],
    ['ids in a list', columns({ ids: ['i0', 'i1', 'i2', 'i3'] })],
  ])('decodes to the operations of the full answer (%s)', (_label, plan) => {
    const got = decodePlan(plan);
    expect(got.taskId).toBe('t1');
    expect(got.sourceRoot).toBe('/r');
    expect(got.operations).toEqual(expected);
    // Fields the answer leaves out stay absent, as in the full answer.
    expect('rulePackId' in got.operations[1]).toBe(false);
    expect('conflict' in got.operations[0]).toBe(false);
  });

  it('decodes an empty plan', () => {
    const empty = columns({ count: 0, ids: '', dirs: [], source: [], sourceNames: '', target: [], targetNames: '', kinds: [], kind: [], conflicts: [] });
    expect(decodePlan(empty).operations).toEqual([]);
  });

  it.each([
    ['a name short', { sourceNames: 'a/b/c' }],
    ['a column short', { kind: [0, 1, 2] }],
    ['an unknown folder', { target: [1, 9, 0, 1] }],
    ['an unknown kind', { kind: [0, 1, 3, 0] }],
  ])('refuses columns with %s', (_label, over) => {
    expect(() => decodePlan(columns(over as Partial<CompactPlan>))).toThrow(/compact plan/);
  });

  it('refers to unchanged kept operations by position and sends the rest whole', () => {
    const kept = decodePlan(columns()).operations;
    const moved = { ...kept[0], targetRel: 'Mine/report.pdf' };
    const copy = { ...kept[3], conflict: false };
    const added: TidyOp = { id: 'fallback-0', sourceRel: 'z.bin', targetRel: 'Unsorted/z.bin', sourceType: 'fallback', confidence: 0 };
    // In the window's order, without the excluded kept[2].
    expect(keptItems(kept, [copy, kept[1], moved, added])).toEqual([3, 1, moved, added]);
    for (const field of ['type', 'sourceType', 'rulePackId', 'ruleId', 'reason'] as const) {
      const changed = { ...kept[0], [field]: 'other' };
      expect(keptItems(kept, [changed])).toEqual([changed]);
    }
    const surer = { ...kept[0], confidence: 0.9 };
    expect(keptItems(kept, [surer])).toEqual([surer]);
    const marked = { ...kept[0], conflict: true };
    expect(keptItems(kept, [marked])).toEqual([marked]);
  });
});
