import { describe, expect, it } from 'vitest';
import en from '../locales/en.json';
import zhCN from '../locales/zh-CN.json';
import {
  addCustomRoot,
  ageInDays,
  categoryCounts,
  cleanRoots,
  filterByCategory,
  firstOutput,
  formatSize,
  isArchivePath,
  mergePaths,
  preselectRoot,
  readProgress,
  ROOT_TYPES,
  selectionTotals,
  withoutPaths,
  type LargeFileItem,
} from './files';

const MB = 1024 * 1024;
const item = (path: string, size: number, category: string): LargeFileItem => ({
  path,
  name: path.split('/').pop()!,
  extension: '',
  size,
  modifiedAt: '2026-01-01T00:00:00Z',
  category,
});

describe('path lists', () => {
  it('merge without repeats, blanks or non-strings, keeping first order', () => {
    const cases: [string[], unknown[], string[]][] = [
      [[], ['/a.zip', '/b.zip'], ['/a.zip', '/b.zip']],
      [['/a.zip'], ['/b.zip', '/a.zip'], ['/a.zip', '/b.zip']],
      [['/a.zip'], ['/c.zip', '/c.zip', '', '  ', null, 3], ['/a.zip', '/c.zip']],
      [['/x'], [], ['/x']],
    ];
    for (const [list, added, want] of cases) expect(mergePaths(list, added), JSON.stringify(added)).toEqual(want);
  });

  it('recognise the archives the extractor takes', () => {
    const cases: [string, boolean][] = [
      ['/d/a.zip', true],
      ['/d/A.ZIP', true],
      ['/d/p.tar.gz', true],
      ['/d/p.tgz', true],
      ['/d/x.rar', false],
      ['/d/zip', false],
      ['/d/notes.txt', false],
    ];
    for (const [p, want] of cases) expect(isArchivePath(p), p).toBe(want);
  });
});

describe('sizes', () => {
  it('are written in binary units with at most one decimal', () => {
    const cases: [number, string][] = [
      [0, '0 B'],
      [-5, '0 B'],
      [512, '512 B'],
      [1536, '1.5 KB'],
      [60 * MB, '60 MB'],
      [250 * MB, '250 MB'],
      [1.5 * 1024 * MB, '1.5 GB'],
      [5900 * MB, '5.8 GB'],
    ];
    for (const [bytes, want] of cases) expect(formatSize(bytes, 'en'), String(bytes)).toBe(want);
  });
});

describe('large-file results', () => {
  const items = [item('/h/a.iso', 300 * MB, 'installer'), item('/h/b.mkv', 200 * MB, 'video'), item('/h/c.bin', 100 * MB, 'other'), item('/h/d.x', 60 * MB, 'strange')];

  it('filter and count by category; unknown categories count as other', () => {
    expect(filterByCategory(items, 'all')).toHaveLength(4);
    expect(filterByCategory(items, 'video').map((i) => i.path)).toEqual(['/h/b.mkv']);
    expect(filterByCategory(items, 'other').map((i) => i.path)).toEqual(['/h/c.bin', '/h/d.x']);
    expect(categoryCounts(items)).toMatchObject({ all: 4, installer: 1, video: 1, other: 2, archive: 0 });
  });

  it('total the selected files that are still listed', () => {
    const selected = new Set(['/h/a.iso', '/h/c.bin', '/h/gone.iso']);
    expect(selectionTotals(items, selected)).toEqual({ count: 2, size: 400 * MB });
    expect(selectionTotals(items, new Set())).toEqual({ count: 0, size: 0 });
  });

  it('drop trashed files from the list and the selection, keeping the rest', () => {
    const next = withoutPaths(items, new Set(['/h/a.iso', '/h/b.mkv']), ['/h/a.iso']);
    expect(next.items.map((i) => i.path)).toEqual(['/h/b.mkv', '/h/c.bin', '/h/d.x']);
    expect([...next.selected]).toEqual(['/h/b.mkv']);
  });

  it('give ages in whole days', () => {
    const now = Date.parse('2026-03-02T12:00:00Z');
    expect(ageInDays('2026-03-01T13:00:00Z', now)).toBe(0);
    expect(ageInDays('2026-01-31T12:00:00+00:00', now)).toBe(30);
    expect(ageInDays('not a date', now)).toBeUndefined();
  });
});

describe('scan roots', () => {
  const native = [
    { label: '用户主目录（全量）', path: '/h', type: 'home' },
    { label: '下载文件夹（常用高发区）', path: '/h/Downloads', type: 'downloads' },
    { label: '桌面', path: '/h/Desktop', type: 'desktop' },
  ];

  it('preselect Downloads, else the first, else nothing', () => {
    expect(preselectRoot(cleanRoots(native))).toBe('/h/Downloads');
    expect(preselectRoot(cleanRoots([native[0], native[2]]))).toBe('/h');
    expect(preselectRoot([])).toBe('');
  });

  it('keep only well-formed roots, once each', () => {
    expect(cleanRoots([native[0], { path: '' }, null, { path: 3 }, native[0], { path: '/x' }]).map((r) => r.path)).toEqual(['/h', '/x']);
    expect(cleanRoots('nope')).toEqual([]);
  });

  it('add a custom root once', () => {
    const roots = addCustomRoot(cleanRoots(native), '/data');
    expect(roots.map((r) => r.path)).toEqual(['/h', '/h/Downloads', '/h/Desktop', '/data']);
    expect(addCustomRoot(roots, '/data')).toHaveLength(4);
    expect(addCustomRoot(roots, '/h/Desktop')).toHaveLength(4);
  });

  it('are named in each language by their kind', () => {
    for (const type of ROOT_TYPES) {
      expect(en.storage.root[type], type).toBeTruthy();
      expect(zhCN.storage.root[type], type).toBeTruthy();
    }
    expect(en.storage.root.downloads).not.toMatch(/[\u4e00-\u9fff]/);
  });
});

describe('archive batches', () => {
  it('read progress events defensively', () => {
    expect(readProgress({ current: 2, total: 3, file: 'a', percent: 33 })).toEqual({ current: 2, total: 3, file: 'a', percent: 33 });
    expect(readProgress({ percent: 250 })).toEqual({ current: 0, total: 0, file: '', percent: 100 });
    expect(readProgress(null)).toBeNull();
  });

  it('tidy the first output that came out well', () => {
    const results = [
      { archivePath: '/d/bad.zip', outputDir: '', extractedFiles: 0, error: 'zip: not a valid zip file' },
      { archivePath: '/d/half.zip', outputDir: '/d/half', extractedFiles: 0, error: '操作已取消' },
      { archivePath: '/d/ok.zip', outputDir: '/d/ok', extractedFiles: 2 },
    ];
    expect(firstOutput({ total: 3, succeeded: 1, failed: 2, results })).toBe('/d/ok');
    expect(firstOutput({ total: 1, succeeded: 0, failed: 1, results: results.slice(0, 1) })).toBe('');
    expect(firstOutput(null)).toBe('');
    // An archive that held one top folder went into the destination as that
    // folder: the folder is what gets tidied, not the whole destination.
    const own = { archivePath: '/d/proj.zip', outputDir: '/dest', topFolder: '/dest/proj', extractedFiles: 3 };
    expect(firstOutput({ total: 2, succeeded: 1, failed: 1, results: [results[0], own] })).toBe('/dest/proj');
  });
});
