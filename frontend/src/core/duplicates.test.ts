import { describe, expect, it } from 'vitest';
import { cleanResult, folderIn, moveFocus, removableCopies, selectedCopies, totals, withoutCopies } from './duplicates';

const copy = (path: string) => ({ path, relative_path: path.replace('/home/u/', ''), root: 0, modified_at: null });
const raw = {
  folders: [{ kind: 'folder', size: 300, files: 3, reclaimable: 600, copies: [copy('/home/u/Photos'), copy('/home/u/Photos (copy)'), copy('/home/u/old/Photos')] }],
  files: [
    { kind: 'file', size: 10, files: 1, copies: [copy('/home/u/a.txt'), copy('/home/u/b.txt')] },
    // Malformed sets are dropped: a single copy, repeated paths, junk.
    { kind: 'file', size: 5, copies: [copy('/home/u/solo')] },
    { kind: 'file', size: 5, copies: [copy('/home/u/x'), copy('/home/u/x')] },
    'junk',
  ],
  entries: 12,
  unreadable: ['/home/u/locked', 7],
};

describe('duplicate results', () => {
  const r = cleanResult(raw);

  it('keep well-formed sets and the kept copy first', () => {
    expect(r.folders.map((s) => s.copies.map((c) => c.path))).toEqual([['/home/u/Photos', '/home/u/Photos (copy)', '/home/u/old/Photos']]);
    expect(r.files.map((s) => s.copies[0].path)).toEqual(['/home/u/a.txt']);
    expect(r.unreadable).toEqual(['/home/u/locked']);
    expect(cleanResult(null)).toEqual({ folders: [], files: [], entries: 0, unreadable: [] });
  });

  it('never offer a kept copy for the Trash', () => {
    expect(removableCopies(r)).toEqual(['/home/u/Photos (copy)', '/home/u/old/Photos', '/home/u/b.txt']);
    // Even a selection holding a kept copy yields only the others.
    const sel = selectedCopies(r, new Set(['/home/u/Photos', '/home/u/a.txt', '/home/u/b.txt', '/elsewhere']));
    expect(sel).toEqual({ paths: ['/home/u/b.txt'], size: 10 });
    expect(totals(r)).toEqual({ sets: 2, copies: 3, size: 610 });
  });

  it.each([
    { gone: ['/home/u/Photos (copy)'], folders: [['/home/u/Photos', '/home/u/old/Photos']], files: 1, selected: ['/home/u/old/Photos'] },
    { gone: ['/home/u/Photos (copy)', '/home/u/old/Photos'], folders: [], files: 1, selected: [] },
    { gone: ['/home/u/b.txt'], folders: [['/home/u/Photos', '/home/u/Photos (copy)', '/home/u/old/Photos']], files: 0, selected: ['/home/u/old/Photos'] },
  ])('after $gone went, a set with one copy left is gone', ({ gone, folders, files, selected }) => {
    const next = withoutCopies(r, new Set(['/home/u/old/Photos', ...gone]), gone);
    expect(next.result.folders.map((s) => s.copies.map((c) => c.path))).toEqual(folders);
    expect(next.result.files.length).toBe(files);
    expect([...next.selected]).toEqual(selected);
  });
});

describe('folder of a copy', () => {
  it.each([
    ['/home/u/Photos', '/home/u', ''],
    ['/home/u/a/b/c.txt', '/home/u/', 'a/b'],
    ['/home/u2/c.txt', '/home/u', '/home/u2'],
    ['/etc/x', '/', 'etc'],
    ['/x', '/', ''],
  ])('%s under %s is in "%s"', (path, root, want) => {
    expect(folderIn(path, root)).toBe(want);
  });
});

describe('keyboard moves in the list', () => {
  // A section, a set title, a kept copy (reveal only), two copies (check + reveal).
  const widths = [0, 0, 1, 2, 2];
  it.each([
    [{ row: 2, col: 0 }, 'ArrowDown', { row: 3, col: 0 }],
    [{ row: 3, col: 1 }, 'ArrowUp', { row: 2, col: 0 }],
    [{ row: 2, col: 0 }, 'ArrowUp', { row: 2, col: 0 }],
    [{ row: 4, col: 0 }, 'ArrowDown', { row: 4, col: 0 }],
    [{ row: 3, col: 0 }, 'ArrowRight', { row: 3, col: 1 }],
    [{ row: 3, col: 1 }, 'ArrowRight', { row: 3, col: 1 }],
    [{ row: 3, col: 1 }, 'ArrowLeft', { row: 3, col: 0 }],
    [{ row: 4, col: 1 }, 'Home', { row: 2, col: 0 }],
    [{ row: 2, col: 0 }, 'End', { row: 4, col: 0 }],
    [{ row: 2, col: 0 }, 'Enter', null],
  ])('from %o, %s goes to %o', (at, key, want) => {
    expect(moveFocus(widths, at, key)).toEqual(want);
  });
  it('has nowhere to go in a list without controls', () => {
    expect(moveFocus([0, 0], { row: 0, col: 0 }, 'ArrowDown')).toBeNull();
  });
});
