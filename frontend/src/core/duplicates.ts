// The duplicate finder's records and what the screen works out from them:
// sets of copied folders and files, the kept copy of each (always the
// first, never selectable), the selection and what is left after a move.

export interface DuplicateCopy {
  path: string;
  relativePath: string;
  modifiedAt: string | null;
}

export interface DuplicateSet {
  kind: 'folder' | 'file';
  size: number; // bytes of one copy
  files: number; // a folder: the files in it
  copies: DuplicateCopy[]; // the kept copy first
}

export interface DuplicateResult {
  folders: DuplicateSet[];
  files: DuplicateSet[];
  entries: number;
  unreadable: string[];
}

export const EMPTY_RESULT: DuplicateResult = { folders: [], files: [], entries: 0, unreadable: [] };

// Minimum sizes offered for a scan, in KiB (0: any size).
export const MIN_SIZE_CHOICES_KB = [0, 100, 1024, 10240] as const;

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

function cleanSet(raw: unknown, kind: 'folder' | 'file'): DuplicateSet | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const copies: DuplicateCopy[] = [];
  const seen = new Set<string>();
  for (const c of Array.isArray(r.copies) ? r.copies : []) {
    if (!c || typeof c !== 'object') continue;
    const o = c as Record<string, unknown>;
    const path = str(o.path);
    if (path === '' || seen.has(path)) continue;
    seen.add(path);
    copies.push({ path, relativePath: str(o.relative_path), modifiedAt: typeof o.modified_at === 'string' ? o.modified_at : null });
  }
  if (copies.length < 2) return null;
  return { kind, size: num(r.size), files: num(r.files), copies };
}

// The scan's answer as the screen uses it; anything malformed is dropped.
export function cleanResult(raw: unknown): DuplicateResult {
  if (!raw || typeof raw !== 'object') return EMPTY_RESULT;
  const r = raw as Record<string, unknown>;
  const sets = (v: unknown, kind: 'folder' | 'file') => (Array.isArray(v) ? v : []).map((s) => cleanSet(s, kind)).filter((s): s is DuplicateSet => s !== null);
  return {
    folders: sets(r.folders, 'folder'),
    files: sets(r.files, 'file'),
    entries: num(r.entries),
    unreadable: (Array.isArray(r.unreadable) ? r.unreadable : []).filter((p): p is string => typeof p === 'string'),
  };
}

export function allSets(r: DuplicateResult): DuplicateSet[] {
  return [...r.folders, ...r.files];
}

// The copies that may go: every copy but the first of each set.
export function removableCopies(r: DuplicateResult): string[] {
  return allSets(r).flatMap((s) => s.copies.slice(1).map((c) => c.path));
}

// The bytes a set frees when every copy but the kept one goes.
export function reclaimable(s: DuplicateSet): number {
  return s.size * Math.max(0, s.copies.length - 1);
}

export function totals(r: DuplicateResult): { sets: number; copies: number; size: number } {
  const sets = allSets(r);
  return {
    sets: sets.length,
    copies: sets.reduce((n, s) => n + s.copies.length - 1, 0),
    size: sets.reduce((n, s) => n + reclaimable(s), 0),
  };
}

// The selected copies that are still listed and may go, in list order, and
// the bytes they free. A kept copy is never among them.
export function selectedCopies(r: DuplicateResult, selected: ReadonlySet<string>): { paths: string[]; size: number } {
  const paths: string[] = [];
  let size = 0;
  for (const s of allSets(r)) {
    for (const c of s.copies.slice(1)) {
      if (!selected.has(c.path)) continue;
      paths.push(c.path);
      size += s.size;
    }
  }
  return { paths, size };
}

// The result without the copies that went to the Trash: a set left with a
// single copy is no longer a set, and the selection loses the gone paths.
export function withoutCopies(r: DuplicateResult, selected: ReadonlySet<string>, gone: readonly string[]): { result: DuplicateResult; selected: Set<string> } {
  const out = new Set(gone);
  const keep = (sets: DuplicateSet[]) =>
    sets.flatMap((s) => {
      const copies = s.copies.filter((c) => !out.has(c.path));
      if (copies.length < 2) return [];
      return [copies.length === s.copies.length ? s : { ...s, copies }];
    });
  const result = { ...r, folders: keep(r.folders), files: keep(r.files) };
  const still = new Set(removableCopies(result));
  return { result, selected: new Set([...selected].filter((p) => still.has(p))) };
}

// The last part of a path, and the folder it sits in shown relative to the
// scanned root ("" for the root itself).
export function baseName(path: string): string {
  const p = path.replace(/\/+$/, '');
  return p.slice(p.lastIndexOf('/') + 1) || p;
}

export function folderIn(path: string, root: string): string {
  const p = path.replace(/\/+$/, '');
  const dir = p.slice(0, Math.max(p.lastIndexOf('/'), 0)) || '/';
  const r = root.replace(/\/+$/, '') || '/';
  if (dir === r) return '';
  if (r === '/') return dir.slice(1);
  return dir.startsWith(`${r}/`) ? dir.slice(r.length + 1) : dir;
}

// Keyboard moves in a list of rows with a number of controls each: the
// focused (row, column) after a key, or null when the key is not a move.
// Rows without controls are stepped over.
export function moveFocus(widths: readonly number[], at: { row: number; col: number }, key: string): { row: number; col: number } | null {
  const rows = widths.map((w, i) => (w > 0 ? i : -1)).filter((i) => i >= 0);
  if (rows.length === 0) return null;
  const pos = Math.max(0, rows.indexOf(at.row));
  const clamp = (row: number, col: number) => ({ row, col: Math.min(Math.max(col, 0), widths[row] - 1) });
  switch (key) {
    case 'ArrowDown':
      return clamp(rows[Math.min(pos + 1, rows.length - 1)], at.col);
    case 'ArrowUp':
      return clamp(rows[Math.max(pos - 1, 0)], at.col);
    case 'Home':
      return clamp(rows[0], at.col);
    case 'End':
      return clamp(rows[rows.length - 1], at.col);
    case 'ArrowRight':
      return clamp(rows[pos], at.col + 1);
    case 'ArrowLeft':
      return clamp(rows[pos], at.col - 1);
    default:
      return null;
  }
}
