// The plan post-processing of the tidy screen: merging operations by source,
// merging AI advice, name grouping, unique targets, the unsorted fallback and
// the default exclusions. Plain functions over plain data; nothing here knows
// about React or the DOM.
import type { TidyOp } from './types';

export const DUPLICATE_DROP_PREFIX = 'duplicate-drop:';
export const DUPLICATE_PREFIX = 'duplicate:';

export function isDuplicateDrop(op: TidyOp): boolean {
  return (op.reason ?? '').startsWith(DUPLICATE_DROP_PREFIX);
}

// A drop operation takes a duplicate out of the way (to the Trash, or left
// where it is under "keep").
export function isDrop(op: TidyOp): boolean {
  return op.type === 'trash' || (op.sourceType === 'dedup' && !isDuplicateDrop(op));
}

export function baseName(path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? path : path.slice(i + 1);
}

export function dirName(path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}

// Splits a file name into stem and extension; a leading dot does not start
// an extension (".env" has none).
export function splitExt(name: string): [string, string] {
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return [name, ''];
  return [name.slice(0, dot), name.slice(dot)];
}

// Keeps one operation per source at the place where that source first
// appeared; a later operation replaces it, except that a drop is never
// replaced by something that is not a drop.
export function mergeBySource(ops: readonly TidyOp[]): TidyOp[] {
  const out: TidyOp[] = [];
  const at = new Map<string, number>();
  for (const op of ops) {
    const i = at.get(op.sourceRel);
    if (i === undefined) {
      at.set(op.sourceRel, out.length);
      out.push(op);
      continue;
    }
    if (isDrop(out[i]) && !isDrop(op)) continue;
    out[i] = op;
  }
  return out;
}

// Merges new operations (from the AI run) into the plan's.
export function aiMerge(planOps: readonly TidyOp[], incoming: readonly TidyOp[]): TidyOp[] {
  const drops: TidyOp[] = [];
  const dupDrops: TidyOp[] = [];
  const others: TidyOp[] = [];
  for (const op of incoming) {
    if (isDuplicateDrop(op)) dupDrops.push(op);
    else if (isDrop(op)) drops.push(op);
    else others.push(op);
  }
  if (drops.length === 0 && dupDrops.length === 0) return mergeBySource([...planOps, ...others]);

  const dropSources = new Set<string>();
  for (const op of drops) dropSources.add(op.sourceRel);
  for (const op of dupDrops) dropSources.add(op.sourceRel);
  const kept = planOps.filter(
    (op) => !dropSources.has(op.sourceRel) && !isDrop(op) && !isDuplicateDrop(op),
  );
  const byName = new Map<string, TidyOp>();
  for (const op of kept) {
    const name = baseName(op.sourceRel);
    if (!byName.has(name)) byName.set(name, op);
  }
  const retargeted = drops.map((op) => {
    const reason = op.reason ?? '';
    if (!reason.startsWith(DUPLICATE_PREFIX)) return op;
    const keeper = byName.get(reason.slice(DUPLICATE_PREFIX.length));
    return keeper ? { ...op, targetRel: keeper.targetRel } : op;
  });
  return mergeBySource([...kept, ...others, ...retargeted]);
}

// The first "stem (n).ext" variant of path that is not taken.
export function nextFreeName(path: string, taken: { has(p: string): boolean }): string {
  const folder = dirName(path);
  const [stem, ext] = splitExt(baseName(path));
  const prefix = folder === '' ? '' : folder + '/';
  for (let n = 1; ; n++) {
    const candidate = `${prefix}${stem} (${n})${ext}`;
    if (!taken.has(candidate)) return candidate;
  }
}

// Gives every operation but the drops a target no earlier one claims.
export function uniqueTargets(ops: readonly TidyOp[]): TidyOp[] {
  const taken = new Set<string>();
  return ops.map((op) => {
    if (isDrop(op)) {
      taken.add(op.targetRel);
      return op.conflict === undefined ? { ...op, conflict: false } : op;
    }
    if (taken.has(op.targetRel)) {
      const target = nextFreeName(op.targetRel, taken);
      taken.add(target);
      return { ...op, targetRel: target, conflict: true };
    }
    taken.add(op.targetRel);
    return op.conflict === false ? op : { ...op, conflict: false };
  });
}

// ---- name grouping ------------------------------------------------------

const NOISE = new Set(
  (
    '480p 720p 1080p 2160p 4k 8k webrip webdl web dl dvd dvdr dvdr5 dvdrip bdrip hdtv hdrip ' +
    'brrip remux proper bluray blu ray x264 x265 h264 h265 hevc avc av1 aac ac3 eac3 dts ' +
    'truehd hdr sdr hdr10 dovi hlg zh en eng chs cht sc tc cn tw hk hans hant jp ja ko fr de ' +
    'es ru it pt ar th vi id ms forced sdh cc multi dual'
  ).split(' '),
);
export const MEDIA_EXTENSIONS = new Set(
  '.flac .mp3 .m4a .wav .ogg .opus .aac .wma .aiff .aif .mkv .mp4 .m4v .avi .mov .wmv .flv .webm .ts .m2ts .vob .ogv .3gp .rmvb .rm'.split(
    ' ',
  ),
);
export const COMPANION_EXTENSIONS = new Set('.srt .ass .ssa .vtt .sub .idx .lrc'.split(' '));

function isYear(s: string): boolean {
  if (s.length !== 4) return false;
  for (let i = 0; i < 4; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x30 || c > 0x39) return false;
  }
  return true;
}

export function isNoiseToken(lower: string): boolean {
  return NOISE.has(lower) || isYear(lower);
}

export interface NameCore {
  core: string[]; // lower-case tokens
  display: string[]; // as spelled
  sep: string[]; // separator run before each token
  length: number; // characters of all core tokens
}

function isSeparator(c: number): boolean {
  return c === 0x2e || c === 0x5f || c === 0x2d || c === 0x20; // . _ - space
}

// Characters (code points) of a token: UTF-16 units less the trailing
// halves of surrogate pairs.
function codePoints(s: string): number {
  let n = s.length;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0xdc00 && c <= 0xdfff) n--;
  }
  return n;
}

export function nameCore(stem: string): NameCore {
  const out: NameCore = { core: [], display: [], sep: [], length: 0 };
  let i = 0;
  while (i < stem.length) {
    const sepStart = i;
    while (i < stem.length && isSeparator(stem.charCodeAt(i))) i++;
    const start = i;
    while (i < stem.length && !isSeparator(stem.charCodeAt(i))) i++;
    if (i === start) break;
    const token = stem.slice(start, i);
    const lower = token.toLowerCase();
    if (isNoiseToken(lower)) continue;
    out.core.push(lower);
    out.display.push(token);
    out.sep.push(stem.slice(sepStart, start));
    out.length += codePoints(token);
  }
  return out;
}

function charCount(tokens: readonly string[], from: number, to: number): number {
  let n = 0;
  for (let i = from; i < to; i++) n += codePoints(tokens[i]);
  return n;
}

// Whether run (tokens[from..to)) occurs contiguously in hay.
function containsRun(hay: readonly string[], tokens: readonly string[], from: number, to: number) {
  const w = to - from;
  for (let s = 0; s + w <= hay.length; s++) {
    let ok = true;
    for (let i = 0; i < w && ok; i++) ok = hay[s + i] === tokens[from + i];
    if (ok) return true;
  }
  return false;
}

// The longest run of core tokens every member contains, spelled as in the
// member with the fewest tokens; empty when there is none.
export function groupName(members: readonly NameCore[]): string {
  let ref = members[0];
  for (const m of members) if (m.core.length < ref.core.length) ref = m;
  const n = ref.core.length;
  for (let w = n; w >= 1; w--) {
    for (let s = 0; s + w <= n; s++) {
      if (charCount(ref.core, s, s + w) < 2) continue;
      if (!members.every((m) => containsRun(m.core, ref.core, s, s + w))) continue;
      let name = ref.display[s];
      for (let i = s + 1; i < s + w; i++) name += ref.sep[i] + ref.display[i];
      return name;
    }
  }
  return '';
}

const KEY_SEP = '\u0000';

function byCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

interface Member {
  index: number; // into the merged list
  ext: string;
  core: NameCore;
}

// Moves related media (a film and its subtitles) into a shared folder named
// after their common name, then makes every target unique in source order.
export function nameGrouping(ops: readonly TidyOp[]): TidyOp[] {
  const merged = mergeBySource(ops);
  const byFolder = new Map<string, Member[]>();
  merged.forEach((op, index) => {
    if (op.sourceType === 'fallback' || isDrop(op)) return;
    const [stem, ext] = splitExt(baseName(op.sourceRel));
    const folder = dirName(op.sourceRel);
    let list = byFolder.get(folder);
    if (!list) byFolder.set(folder, (list = []));
    list.push({ index, ext, core: nameCore(stem) });
  });

  for (const members of byFolder.values()) {
    if (members.length < 2) continue;
    members.sort((a, b) => byCodeUnits(merged[a.index].sourceRel, merged[b.index].sourceRel));
    // Link members whose cores contain one another: index every member by
    // its whole core, then look every contiguous run of every core up.
    const parent = members.map((_, i) => i);
    const find = (i: number): number => {
      while (parent[i] !== i) i = parent[i] = parent[parent[i]];
      return i;
    };
    const byCore = new Map<string, number>();
    members.forEach((m, i) => {
      if (m.core.length < 2) return;
      const key = m.core.core.join(KEY_SEP);
      const first = byCore.get(key);
      if (first === undefined) byCore.set(key, i);
      else parent[find(i)] = find(first);
    });
    members.forEach((m, i) => {
      const t = m.core.core;
      for (let s = 0; s < t.length; s++) {
        let key = '';
        for (let e = s + 1; e <= t.length; e++) {
          key = e === s + 1 ? t[s] : key + KEY_SEP + t[e - 1];
          const j = byCore.get(key);
          if (j !== undefined) parent[find(i)] = find(j);
        }
      }
    });
    const groups = new Map<number, Member[]>();
    members.forEach((m, i) => {
      const root = find(i);
      let g = groups.get(root);
      if (!g) groups.set(root, (g = []));
      g.push(m);
    });
    for (const group of groups.values()) {
      if (group.length >= 2) applyGroup(merged, group);
    }
  }

  const order = merged.map((_, i) => i);
  order.sort((a, b) => byCodeUnits(merged[a].sourceRel, merged[b].sourceRel) || a - b);
  const taken = new Set<string>();
  return order.map((i) => {
    const op = merged[i];
    if (taken.has(op.targetRel)) {
      const target = nextFreeName(op.targetRel, taken);
      taken.add(target);
      return { ...op, targetRel: target, conflict: true };
    }
    taken.add(op.targetRel);
    return op;
  });
}

function applyGroup(ops: TidyOp[], group: Member[]): void {
  const media = group.find((m) => MEDIA_EXTENSIONS.has(m.ext));
  if (!media) return;
  const target = ops[media.index].targetRel;
  const slash = target.indexOf('/');
  if (slash <= 0) return;
  const top = target.slice(0, slash);
  const name = groupName(group.map((m) => m.core));
  if (name === '') return;
  // A group already filed under a top folder of its own name stays there;
  // nesting the name again would only add an empty level.
  if (top.toLowerCase() === name.toLowerCase()) return;
  const folder = `${top}/${name}`;
  for (const m of group) {
    if (!MEDIA_EXTENSIONS.has(m.ext) && !COMPANION_EXTENSIONS.has(m.ext)) continue;
    const op = ops[m.index];
    if (dirName(op.targetRel) === folder) continue;
    ops[m.index] = { ...op, targetRel: `${folder}/${baseName(op.sourceRel)}` };
  }
}

// ---- fallback, exclusions, counts ----------------------------------------

// Operations that file the files nothing placed into the unsorted folder.
export function fallbackOps(unmatched: readonly string[], folder: string): TidyOp[] {
  const out: TidyOp[] = [];
  unmatched.forEach((rel, i) => {
    const target = `${folder}/${baseName(rel)}`;
    if (target === rel) return;
    out.push({
      id: `fallback-${i}`,
      sourceRel: rel,
      targetRel: target,
      sourceType: 'fallback',
      confidence: 0,
      reason: 'fallback:unsorted',
    });
  });
  return out;
}

// Under "keep", the drops start unchecked; the user can check them again.
export function defaultExclusions(ops: readonly TidyOp[], duplicatePolicy: string | undefined) {
  if (duplicatePolicy !== 'keep') return [] as string[];
  return ops.filter(isDrop).map((op) => op.id);
}

// The unmatched files that still have no operation.
export function remainingUnmatched(unmatched: readonly string[], ops: readonly TidyOp[]) {
  if (unmatched.length === 0) return [] as string[];
  const planned = new Set(ops.map((op) => op.sourceRel));
  return unmatched.filter((rel) => !planned.has(rel));
}

export function includedOps(ops: readonly TidyOp[], excluded: ReadonlySet<string>): TidyOp[] {
  return excluded.size === 0 ? ops.slice() : ops.filter((op) => !excluded.has(op.id));
}

// ---- incremental AI merge ---------------------------------------------------

interface MergeIndex {
  bySource: Map<string, number>;
  // Positions in the list of the operations whose target lies in each
  // folder, ascending.
  byFolder: Map<string, number[]>;
}

// The index of the list the last merge produced; a list made any other way
// is indexed afresh on its first merge.
const mergeIndexes = new WeakMap<readonly TidyOp[], MergeIndex>();

function indexOps(ops: readonly TidyOp[]): MergeIndex {
  const bySource = new Map<string, number>();
  const byFolder = new Map<string, number[]>();
  ops.forEach((op, i) => {
    bySource.set(op.sourceRel, i);
    const folder = dirName(op.targetRel);
    const list = byFolder.get(folder);
    if (list) list.push(i);
    else byFolder.set(folder, [i]);
  });
  return { bySource, byFolder };
}

function insertSorted(list: number[], v: number): void {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid] < v) lo = mid + 1;
    else hi = mid;
  }
  list.splice(lo, 0, v);
}

function removeSorted(list: number[], v: number): void {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid] < v) lo = mid + 1;
    else hi = mid;
  }
  if (list[lo] === v) list.splice(lo, 1);
}

export interface MergedBatch {
  ops: TidyOp[];
  // The unmatched files that still have no operation.
  unmatched: string[];
}

// Merges a batch of AI operations into a plan whose targets are already
// unique, with the result of uniqueTargets(aiMerge(ops, batch)): only the
// target folders the batch changes are made unique again, so a batch costs
// what it touches, not the whole plan. Targets renamed earlier keep their
// conflict mark. Batches that drop duplicates reshape the whole plan and
// take the plain path.
export function mergeAIBatch(
  ops: readonly TidyOp[],
  batch: readonly TidyOp[],
  unmatched: readonly string[],
): MergedBatch {
  if (batch.some((op) => isDrop(op) || isDuplicateDrop(op))) {
    const merged = uniqueTargets(aiMerge(ops, batch));
    return { ops: merged, unmatched: remainingUnmatched(unmatched, merged) };
  }
  const hit = mergeIndexes.get(ops);
  const index = hit ?? indexOps(ops);
  mergeIndexes.delete(ops);
  const { bySource, byFolder } = index;
  const out = ops.slice();
  const touched = new Set<string>();
  for (const op of batch) {
    let i = bySource.get(op.sourceRel);
    if (i !== undefined) {
      const old = out[i];
      if (isDrop(old)) continue;
      const folder = dirName(old.targetRel);
      const list = byFolder.get(folder);
      if (list) removeSorted(list, i);
      touched.add(folder);
      out[i] = op;
    } else {
      i = out.length;
      out.push(op);
      bySource.set(op.sourceRel, i);
    }
    const folder = dirName(op.targetRel);
    const list = byFolder.get(folder);
    if (list) insertSorted(list, i);
    else byFolder.set(folder, [i]);
    touched.add(folder);
  }
  for (const folder of touched) {
    const list = byFolder.get(folder);
    if (!list || list.length === 0) {
      byFolder.delete(folder);
      continue;
    }
    const taken = new Set<string>();
    for (const i of list) {
      const op = out[i];
      if (isDrop(op)) {
        taken.add(op.targetRel);
        if (op.conflict === undefined) out[i] = { ...op, conflict: false };
      } else if (taken.has(op.targetRel)) {
        const target = nextFreeName(op.targetRel, taken);
        taken.add(target);
        out[i] = { ...op, targetRel: target, conflict: true };
      } else {
        taken.add(op.targetRel);
        if (op.conflict === undefined) out[i] = { ...op, conflict: false };
      }
    }
  }
  mergeIndexes.set(out, index);
  const left = unmatched.length === 0 ? [] : unmatched.filter((rel) => !bySource.has(rel));
  return { ops: out, unmatched: left };
}

// How many operations are included, and how many of those go to the Trash
// or are deleted, in one pass.
export function countIncluded(ops: readonly TidyOp[], excluded: ReadonlySet<string>) {
  let included = 0;
  let trash = 0;
  for (const op of ops) {
    if (excluded.size > 0 && excluded.has(op.id)) continue;
    included++;
    if (op.type === 'trash' || op.type === 'delete') trash++;
  }
  return { included, trash };
}
