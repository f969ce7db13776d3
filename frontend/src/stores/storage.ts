// The large-file finder of the window: roots, filters, the running scan,
// the results and their selection. It outlives the screen, so a scan keeps
// its results when the user looks elsewhere, and it keeps a storage intent
// that arrives before the screen is open.
import { create } from 'zustand';
import { call, on } from '../lib/bridge/bridge';
import { errorText } from '../core/errors';
import { translator } from '../lib/i18n/i18n';
import {
  addCustomRoot,
  cleanRoots,
  DEFAULT_AGE,
  DEFAULT_SIZE,
  preselectRoot,
  withoutPaths,
  type Category,
  type LargeFileItem,
  type QuickRoot,
} from '../core/files';

export type StorageScanState = 'idle' | 'scanning' | 'done' | 'cancelled' | 'error';

export interface TrashOutcome {
  succeeded: number;
  failed: number;
  errors: string[];
}

interface StorageState {
  roots: QuickRoot[];
  rootsLoaded: boolean;
  root: string;
  minSizeMB: number;
  ageDays: number;
  scanState: StorageScanState;
  scanError: string;
  scannedRoot: string;
  progress: { scanned: number; found: number };
  items: LargeFileItem[];
  category: Category;
  selected: ReadonlySet<string>;
  trashing: { done: number; total: number } | null;
  pendingIntent: string | null;
  loadRoots(): Promise<void>;
  setRoot(path: string): void;
  addRoot(path: string): void;
  setFilters(f: { minSizeMB?: number; ageDays?: number }): void;
  setCategory(c: Category): void;
  scan(): Promise<void>;
  cancel(): Promise<void>;
  toggle(path: string, on: boolean): void;
  setSelection(paths: Iterable<string>): void;
  trash(paths: readonly string[]): Promise<TrashOutcome>;
  queueIntent(path: string): void;
  takeIntent(): Promise<void>;
}

let scanSeq = 0;

interface TrashResult {
  succeeded?: number;
  failed?: number;
  errors?: string[] | null;
}

export const useStorage = create<StorageState>()((set, get) => ({
  roots: [],
  rootsLoaded: false,
  root: '',
  minSizeMB: DEFAULT_SIZE,
  ageDays: DEFAULT_AGE,
  scanState: 'idle',
  scanError: '',
  scannedRoot: '',
  progress: { scanned: 0, found: 0 },
  items: [],
  category: 'all',
  selected: new Set(),
  trashing: null,
  pendingIntent: null,

  async loadRoots() {
    let quick: QuickRoot[] = [];
    try {
      quick = cleanRoots(await call('StorageGetQuickRoots'));
    } catch {
      quick = [];
    }
    // Folders added earlier (by hand or by an intent) stay after the
    // suggestions.
    const custom = get().roots.filter((r) => r.type === 'custom' && !quick.some((q) => q.path === r.path));
    const roots = [...quick, ...custom];
    set({ roots, rootsLoaded: true, root: get().root || preselectRoot(roots) });
  },
  setRoot(path) {
    set({ root: path });
  },
  addRoot(path) {
    const p = path.trim();
    if (!p) return;
    set({ roots: addCustomRoot(get().roots, p), root: p });
  },
  setFilters(f) {
    set({ minSizeMB: f.minSizeMB ?? get().minSizeMB, ageDays: f.ageDays ?? get().ageDays });
  },
  setCategory(category) {
    set({ category });
  },
  async scan() {
    const { root, minSizeMB, ageDays } = get();
    if (!root) return;
    const seq = ++scanSeq;
    set({ scanState: 'scanning', scanError: '', scannedRoot: root, progress: { scanned: 0, found: 0 }, items: [], selected: new Set(), category: 'all' });
    try {
      const items = await call<LargeFileItem[] | null>('StorageScan', root, minSizeMB, ageDays);
      if (seq !== scanSeq) return;
      // A cancelled scan still answers with what it found so far.
      const cancelled = get().scanState === 'cancelled';
      set({ items: Array.isArray(items) ? items : [], scanState: cancelled ? 'cancelled' : 'done' });
    } catch (err) {
      if (seq !== scanSeq) return;
      set({ scanState: 'error', scanError: errorText(err, translator) });
    }
  },
  async cancel() {
    if (get().scanState !== 'scanning') return;
    set({ scanState: 'cancelled' });
    try {
      await call('StorageCancelScan');
    } catch {
      // The scan answers on its own when it ends.
    }
  },
  toggle(path, on) {
    const selected = new Set(get().selected);
    if (on) selected.add(path);
    else selected.delete(path);
    set({ selected });
  },
  setSelection(paths) {
    set({ selected: new Set(paths) });
  },
  // One path a call, so that each file leaves the list only when it really
  // went to the Trash; a file that stayed keeps its row and its tick.
  async trash(paths) {
    const outcome: TrashOutcome = { succeeded: 0, failed: 0, errors: [] };
    const gone: string[] = [];
    set({ trashing: { done: 0, total: paths.length } });
    try {
      for (const [i, path] of paths.entries()) {
        try {
          const r = await call<TrashResult>('StorageTrashFiles', [path]);
          const ok = (r?.succeeded ?? 0) > 0 && (r?.failed ?? 0) === 0;
          if (ok) {
            outcome.succeeded++;
            gone.push(path);
          } else {
            outcome.failed++;
            outcome.errors.push(r?.errors?.[0] ?? path);
          }
        } catch (err) {
          outcome.failed++;
          outcome.errors.push(errorText(err, translator));
        }
        set({ trashing: { done: i + 1, total: paths.length } });
      }
    } finally {
      const next = withoutPaths(get().items, get().selected, gone);
      set({ items: next.items, selected: next.selected, trashing: null });
    }
    return outcome;
  },
  queueIntent(path) {
    if (typeof path === 'string' && path.trim() !== '') set({ pendingIntent: path });
  },
  // Adds the intent's folder as a custom root and scans it at once.
  async takeIntent() {
    const path = get().pendingIntent;
    if (!path) return;
    set({ pendingIntent: null });
    if (!get().rootsLoaded) await get().loadRoots();
    get().addRoot(path);
    await get().scan();
  },
}));

on('storage:scan:progress', (data) => {
  if (useStorage.getState().scanState !== 'scanning' || !data || typeof data !== 'object') return;
  const d = data as { scanned?: unknown; found?: unknown };
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  useStorage.setState({ progress: { scanned: n(d.scanned), found: n(d.found) } });
});
