// The plan as a folder tree built from the operations' targets, and the
// flat list of visible rows the virtualized view draws.
import type { TidyOp } from './types';
import { baseName } from './plan';

export interface FolderNode {
  path: string; // "Videos/Movie.Name"
  name: string; // last segment
  depth: number;
  children: FolderNode[];
  // The node's range in PlanTree.ops (its own operations and every
  // descendant's are contiguous there) and where its own operations start.
  start: number;
  end: number;
  ownStart: number;
  ruleCount: number;
  aiCount: number;
  // Set on a folder that moves as one thing (an album, a project, a saved
  // page): the folder it comes from. Its files are not listed one by one;
  // the row is ticked or unticked as a whole.
  unit?: string;
}

export interface PlanTree {
  roots: FolderNode[];
  ops: TidyOp[]; // in tree order
  folders: Map<string, FolderNode>;
  top: FolderNode; // the tidied folder itself: files that stay at its top
}

interface Building {
  path: string;
  name: string;
  children: Map<string, Building>;
  own: TidyOp[];
  unit?: string;
}

const UNIT_REASON = 'unit:';

// The folder each moved-as-one folder lands as, by the folder it comes
// from: the target of one of its files less the file's path inside it. A
// saved page's page lies beside its folder and lands with it.
function unitFolders(ops: readonly TidyOp[]): Map<string, string> {
  const out = new Map<string, string>();
  for (const op of ops) {
    if (!op.reason?.startsWith(UNIT_REASON)) continue;
    const unit = op.reason.slice(UNIT_REASON.length);
    if (out.has(unit) || !op.sourceRel.startsWith(`${unit}/`)) continue;
    const inside = op.sourceRel.slice(unit.length);
    if (op.targetRel.endsWith(inside)) out.set(unit, op.targetRel.slice(0, op.targetRel.length - inside.length));
  }
  return out;
}

function byCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function buildTree(ops: readonly TidyOp[]): PlanTree {
  const top: Building = { path: '', name: '', children: new Map(), own: [] };
  // Operations grouped by target folder first, so that each folder path is
  // split once however many files go there.
  const byFolder = new Map<string, TidyOp[]>();
  const units = unitFolders(ops);
  const unitAt = new Map<string, string>(); // landing folder -> source folder
  for (const op of ops) {
    const i = op.targetRel.lastIndexOf('/');
    let folder = i < 0 ? '' : op.targetRel.slice(0, i);
    const unit = op.reason?.startsWith(UNIT_REASON) ? op.reason.slice(UNIT_REASON.length) : undefined;
    const landing = unit === undefined ? undefined : units.get(unit);
    if (unit !== undefined && landing !== undefined) {
      folder = landing;
      unitAt.set(landing, unit);
    }
    let list = byFolder.get(folder);
    if (!list) byFolder.set(folder, (list = []));
    list.push(op);
  }
  for (const [folder, list] of byFolder) {
    let node = top;
    if (folder !== '') {
      let path = '';
      for (const seg of folder.split('/')) {
        path = path === '' ? seg : `${path}/${seg}`;
        let child = node.children.get(seg);
        if (!child) node.children.set(seg, (child = { path, name: seg, children: new Map(), own: [] }));
        node = child;
      }
    }
    for (const op of list) node.own.push(op);
    node.unit = unitAt.get(folder);
  }

  const ordered: TidyOp[] = [];
  const folders = new Map<string, FolderNode>();
  const finish = (b: Building, depth: number): FolderNode => {
    const node: FolderNode = {
      path: b.path,
      name: b.name,
      depth,
      children: [],
      start: ordered.length,
      end: 0,
      ownStart: 0,
      ruleCount: 0,
      aiCount: 0,
    };
    if (b.unit !== undefined) node.unit = b.unit;
    const kids = [...b.children.values()].sort((x, y) => byCodeUnits(x.path, y.path));
    for (const k of kids) {
      const child = finish(k, depth + 1);
      node.children.push(child);
      node.ruleCount += child.ruleCount;
      node.aiCount += child.aiCount;
    }
    node.ownStart = ordered.length;
    b.own.sort((x, y) => byCodeUnits(x.sourceRel, y.sourceRel));
    for (const op of b.own) {
      ordered.push(op);
      if (op.sourceType === 'ai') node.aiCount++;
      else node.ruleCount++;
    }
    node.end = ordered.length;
    folders.set(node.path, node);
    return node;
  };
  const root = finish(top, -1);
  folders.delete('');
  return { roots: root.children, ops: ordered, folders, top: root };
}

export type Row =
  | { kind: 'folder'; node: FolderNode; depth: number }
  | { kind: 'op'; op: TidyOp; depth: number }
  | { kind: 'unsorted'; depth: number; count: number }
  | { kind: 'unmatched'; path: string; name: string; depth: number };

export const UNSORTED_KEY = '\u0000unsorted';

// The rows visible with the given folders expanded.
export function visibleRows(
  tree: PlanTree,
  expanded: ReadonlySet<string>,
  unmatched: readonly string[],
): Row[] {
  const rows: Row[] = [];
  const walk = (node: FolderNode) => {
    rows.push({ kind: 'folder', node, depth: node.depth });
    if (!expanded.has(node.path) || node.unit !== undefined) return;
    for (const child of node.children) walk(child);
    for (let i = node.ownStart; i < node.end; i++) {
      rows.push({ kind: 'op', op: tree.ops[i], depth: node.depth + 1 });
    }
  };
  for (const r of tree.roots) walk(r);
  for (let i = tree.top.ownStart; i < tree.top.end; i++) rows.push({ kind: 'op', op: tree.ops[i], depth: 0 });
  if (unmatched.length > 0) {
    rows.push({ kind: 'unsorted', depth: 0, count: unmatched.length });
    if (expanded.has(UNSORTED_KEY)) {
      for (const path of unmatched) rows.push({ kind: 'unmatched', path, name: baseName(path), depth: 1 });
    }
  }
  return rows;
}

export type CheckState = 'checked' | 'unchecked' | 'mixed';

// How many operations of each folder are excluded, under the folder's path
// and, under "", in the whole plan. One pass over the operations in tree
// order gives running counts; a folder's operations are one range of them.
export function excludedPerFolder(tree: PlanTree, excluded: ReadonlySet<string>): Map<string, number> {
  const counts = new Map<string, number>();
  if (excluded.size === 0) return counts;
  const ops = tree.ops;
  const before = new Int32Array(ops.length + 1);
  for (let i = 0; i < ops.length; i++) before[i + 1] = before[i] + (excluded.has(ops[i].id) ? 1 : 0);
  for (const node of tree.folders.values()) {
    const n = before[node.end] - before[node.start];
    if (n > 0) counts.set(node.path, n);
  }
  if (before[ops.length] > 0) counts.set('', before[ops.length]);
  return counts;
}

export function checkState(excludedCount: number, total: number): CheckState {
  if (excludedCount === 0) return 'checked';
  if (excludedCount >= total) return 'unchecked';
  return 'mixed';
}

// The ids of a folder's operations, for toggling the whole folder.
export function folderOpIds(tree: PlanTree, node: FolderNode): string[] {
  const ids: string[] = [];
  for (let i = node.start; i < node.end; i++) ids.push(tree.ops[i].id);
  return ids;
}
