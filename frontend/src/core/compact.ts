// The plan of a big scan crosses the bridge in columns (TidyScanCompact):
// folders are written once, names are joined into one text, and the fields
// a rule gives all the files it places are written once per rule. Parsing
// that is a small part of parsing one object per operation. The plan stays
// on the native side, so the window executes it by reference: it sends the
// positions of the kept operations that run, and whole operations only for
// the ones it added or changed.
import type { TidyInUse, TidyOp, TidyPlan } from './types';

export interface CompactKind {
  type?: string;
  sourceType: string;
  rulePackId?: string;
  ruleId?: string;
  confidence: number;
  reason?: string;
}

export interface CompactPlan {
  taskId: string;
  sourceRoot: string;
  count: number;
  // Joined by "/", or a list when an id holds a "/".
  ids: string | string[];
  dirs: string[];
  source: number[];
  sourceNames: string;
  target: number[];
  // Empty where the target keeps the source's name.
  targetNames: string;
  kinds: CompactKind[];
  kind: number[];
  conflicts: number[];
}

export interface TidyCompactScan {
  root: string;
  fileCount: number;
  unmatched: number;
  unmatchedFiles?: string[];
  cancelled?: boolean;
  inUse?: TidyInUse[];
  plan: CompactPlan | null;
}

// A kept operation by its position in the plan, or a whole operation.
export type KeptItem = number | TidyOp;

function splitJoined(joined: string, count: number): string[] {
  if (count === 0) return [];
  const parts = joined.split('/');
  if (parts.length !== count) throw new Error(`compact plan: ${parts.length} names for ${count} operations`);
  return parts;
}

function within(list: readonly unknown[], i: number, what: string): void {
  if (!(i >= 0 && i < list.length)) throw new Error(`compact plan: no ${what} ${i}`);
}

// The plan's operations, in the order and with the fields the full answer
// gives them.
export function decodePlan(c: CompactPlan): TidyPlan {
  const n = c.count;
  const ids = typeof c.ids === 'string' ? splitJoined(c.ids, n) : c.ids;
  const sources = splitJoined(c.sourceNames, n);
  const targets = splitJoined(c.targetNames, n);
  if (ids.length !== n || c.source.length !== n || c.target.length !== n || c.kind.length !== n) {
    throw new Error('compact plan: columns of different lengths');
  }
  const prefix = c.dirs.map((d) => (d === '' ? '' : d + '/'));
  const conflicts = new Set(c.conflicts);
  const operations: TidyOp[] = new Array(n);
  for (let i = 0; i < n; i++) {
    const k = c.kind[i];
    within(c.kinds, k, 'kind');
    within(prefix, c.source[i], 'folder');
    within(prefix, c.target[i], 'folder');
    const kind = c.kinds[k];
    const name = sources[i];
    const op: TidyOp = { id: ids[i], sourceRel: '', targetRel: '', sourceType: kind.sourceType, confidence: kind.confidence };
    if (kind.type !== undefined) op.type = kind.type;
    op.sourceRel = prefix[c.source[i]] + name;
    op.targetRel = prefix[c.target[i]] + (targets[i] === '' ? name : targets[i]);
    if (kind.rulePackId !== undefined) op.rulePackId = kind.rulePackId;
    if (kind.ruleId !== undefined) op.ruleId = kind.ruleId;
    if (kind.reason !== undefined) op.reason = kind.reason;
    if (conflicts.has(i)) op.conflict = true;
    operations[i] = op;
  }
  return { taskId: c.taskId, sourceRoot: c.sourceRoot, operations };
}

const opt = (v: string | undefined) => v ?? '';

// Whether b runs exactly as a would.
function sameOp(a: TidyOp, b: TidyOp): boolean {
  if (a === b) return true;
  return (
    a.id === b.id &&
    opt(a.type) === opt(b.type) &&
    a.sourceRel === b.sourceRel &&
    a.targetRel === b.targetRel &&
    a.sourceType === b.sourceType &&
    opt(a.rulePackId) === opt(b.rulePackId) &&
    opt(a.ruleId) === opt(b.ruleId) &&
    a.confidence === b.confidence &&
    opt(a.reason) === opt(b.reason) &&
    (a.conflict === true) === (b.conflict === true)
  );
}

// What to send for running ops (in their order) against the kept plan:
// the position of each operation the plan holds unchanged, the whole
// operation otherwise.
export function keptItems(kept: readonly TidyOp[], ops: readonly TidyOp[]): KeptItem[] {
  // Most operations are the kept objects themselves; a copy is matched by
  // its id and compared field by field.
  const same = new Map<TidyOp, number>();
  for (let i = 0; i < kept.length; i++) same.set(kept[i], i);
  let byId: Map<string, number> | null = null;
  return ops.map((op) => {
    const at = same.get(op);
    if (at !== undefined) return at;
    if (!byId) {
      byId = new Map();
      for (let i = 0; i < kept.length; i++) byId.set(kept[i].id, i);
    }
    const i = byId.get(op.id);
    return i !== undefined && sameOp(kept[i], op) ? i : op;
  });
}
