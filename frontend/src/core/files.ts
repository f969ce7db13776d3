// Rules of the large-file and archive screens: path lists, sizes, filters
// and selections, kept apart from React so they can be checked directly.

// Adds paths to a list, keeping the order of first appearance and dropping
// blanks and repeats (also repeats inside the added batch).
export function mergePaths(list: readonly string[], added: readonly unknown[]): string[] {
  const seen = new Set(list);
  const out = [...list];
  for (const p of added) {
    if (typeof p !== 'string' || p.trim() === '' || seen.has(p)) continue;
    seen.add(p);
    out.push(p);
  }
  return out;
}

export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const i = trimmed.lastIndexOf('/');
  return i < 0 ? trimmed : trimmed.slice(i + 1) || trimmed;
}

export function parentFolder(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const i = trimmed.lastIndexOf('/');
  if (i < 0) return '';
  return i === 0 ? '/' : trimmed.slice(0, i);
}

// The archive kinds the extractor takes (a bare .gz is read as a gzip'd tar).
export function isArchivePath(path: string): boolean {
  return /\.(zip|tgz|gz)$/i.test(path.trim());
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

// Binary units with at most one decimal below 100 ("1.5 GB", "60 MB",
// "250 MB"), whole bytes below 1 KB.
export function formatSize(bytes: number, locale?: string): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  const digits = u === 0 || v >= 100 ? 0 : 1;
  return `${v.toLocaleString(locale, { maximumFractionDigits: digits })} ${UNITS[u]}`;
}

// ---- large files ----------------------------------------------------------

export interface LargeFileItem {
  path: string;
  name: string;
  extension: string;
  size: number;
  modifiedAt: string;
  category: string;
}

export interface QuickRoot {
  label: string;
  path: string;
  type: string;
}

export const SIZE_CHOICES = [50, 100, 500, 1024] as const;
export const DEFAULT_SIZE = 100;
export const AGE_CHOICES = [0, 90, 180, 365] as const;
export const DEFAULT_AGE = 0;

export const CATEGORIES = ['all', 'installer', 'archive', 'video', 'virtual_disk', 'document', 'other'] as const;
export type Category = (typeof CATEGORIES)[number];

// The stable kinds of the suggested roots; their labels come from the
// interface's own texts so each language shows its own.
export const ROOT_TYPES = ['home', 'downloads', 'desktop', 'documents', 'movies'] as const;
export type RootType = (typeof ROOT_TYPES)[number];

export function knownRootType(type: unknown): RootType | undefined {
  return (ROOT_TYPES as readonly unknown[]).includes(type) ? (type as RootType) : undefined;
}

// Keeps only well-formed roots from the native answer.
export function cleanRoots(value: unknown): QuickRoot[] {
  if (!Array.isArray(value)) return [];
  const out: QuickRoot[] = [];
  for (const r of value) {
    if (!r || typeof r !== 'object') continue;
    const { path, label, type } = r as Record<string, unknown>;
    if (typeof path !== 'string' || path === '' || out.some((o) => o.path === path)) continue;
    out.push({ path, label: typeof label === 'string' ? label : '', type: typeof type === 'string' ? type : '' });
  }
  return out;
}

// The root a fresh screen starts with: Downloads when offered, else the first.
export function preselectRoot(roots: readonly QuickRoot[]): string {
  return (roots.find((r) => r.type === 'downloads') ?? roots[0])?.path ?? '';
}

// Adds a folder the user picked as a custom root (once).
export function addCustomRoot(roots: readonly QuickRoot[], path: string): QuickRoot[] {
  const p = path.trim();
  if (p === '' || roots.some((r) => r.path === p)) return [...roots];
  return [...roots, { path: p, label: '', type: 'custom' }];
}

export function categoryOf(item: Pick<LargeFileItem, 'category'>): Exclude<Category, 'all'> {
  const c = item.category as Category;
  return (CATEGORIES as readonly string[]).includes(c) && c !== 'all' ? (c as Exclude<Category, 'all'>) : 'other';
}

export function filterByCategory(items: readonly LargeFileItem[], category: Category): LargeFileItem[] {
  return category === 'all' ? [...items] : items.filter((i) => categoryOf(i) === category);
}

export function categoryCounts(items: readonly LargeFileItem[]): Record<Category, number> {
  const counts = Object.fromEntries(CATEGORIES.map((c) => [c, 0])) as Record<Category, number>;
  counts.all = items.length;
  for (const i of items) counts[categoryOf(i)]++;
  return counts;
}

export function totalSize(items: readonly Pick<LargeFileItem, 'size'>[]): number {
  return items.reduce((sum, i) => sum + (Number.isFinite(i.size) ? i.size : 0), 0);
}

// The count and size of the selected files that are still listed.
export function selectionTotals(items: readonly LargeFileItem[], selected: ReadonlySet<string>): { count: number; size: number } {
  let count = 0;
  let size = 0;
  for (const i of items) {
    if (!selected.has(i.path)) continue;
    count++;
    size += Number.isFinite(i.size) ? i.size : 0;
  }
  return { count, size };
}

// Takes the trashed paths off the list and out of the selection.
export function withoutPaths(items: readonly LargeFileItem[], selected: ReadonlySet<string>, gone: Iterable<string>) {
  const drop = new Set(gone);
  return {
    items: items.filter((i) => !drop.has(i.path)),
    selected: new Set([...selected].filter((p) => !drop.has(p))),
  };
}

// Whole days since a time, or undefined for an unreadable one.
export function ageInDays(modifiedAt: string, now: number): number | undefined {
  const t = Date.parse(modifiedAt);
  if (Number.isNaN(t)) return undefined;
  return Math.max(0, Math.floor((now - t) / 86_400_000));
}

// ---- archives -------------------------------------------------------------

export interface ExtractResult {
  archivePath: string;
  outputDir: string;
  extractedFiles: number;
  error?: string;
  // The archive's own top folder inside outputDir when it had one (and so
  // was not wrapped in another).
  topFolder?: string;
  // What became of the archive's entries: entries = extractedFiles +
  // extractedFolders + failedEntries + skippedEntries.
  entries?: number;
  extractedFolders?: number;
  failedEntries?: number;
  skippedEntries?: number;
  // Skipped entries with their reasons, and entries written under another
  // name than the archive gave.
  skipped?: string[];
  renamed?: string[];
}

export interface BatchExtractResult {
  total: number;
  succeeded: number;
  failed: number;
  results: ExtractResult[] | null;
}

export interface BatchCompressResult {
  totalArchives: number;
  outputPaths: string[] | null;
  failed: number;
  errors: string[] | null;
}

export interface ArchiveProgress {
  current: number;
  total: number;
  file: string;
  percent: number;
}

export function readProgress(data: unknown): ArchiveProgress | null {
  if (!data || typeof data !== 'object') return null;
  const d = data as Record<string, unknown>;
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return { current: n(d.current), total: n(d.total), file: typeof d.file === 'string' ? d.file : '', percent: Math.max(0, Math.min(100, n(d.percent))) };
}

export function extractSucceeded(r: ExtractResult): boolean {
  return !r.error && r.outputDir !== '';
}

// The folder "tidy this output" scans: what the first archive that came out
// well produced (its own top folder, not the whole destination it went into).
export function firstOutput(result: BatchExtractResult | null): string {
  const r = (result?.results ?? []).find(extractSucceeded);
  if (!r) return '';
  return r.topFolder || r.outputDir;
}
