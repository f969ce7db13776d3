// The duplicate finder of the large-file screen: which of the two views is
// shown, the running scan, the sets found and the copies picked. The folder
// to scan is the one chosen in the large-file view.
import { create } from 'zustand';
import { call, on } from '../lib/bridge/bridge';
import { errorText } from '../core/errors';
import { translator } from '../lib/i18n/i18n';
import { cleanResult, EMPTY_RESULT, withoutCopies, type DuplicateResult } from '../core/duplicates';

export type StorageView = 'large' | 'duplicates';
export type DupScanState = 'idle' | 'scanning' | 'done' | 'cancelled' | 'error';

// Why a copy stayed where it was: the native side's reason, or "failed"
// when the call itself went wrong.
export type StayReason = 'last_copy' | 'not_a_copy' | 'protected' | 'trash' | 'failed';

export interface CopyOutcome {
  path: string;
  ok: boolean;
  reason?: StayReason;
  error?: string;
}

interface DuplicatesState {
  view: StorageView;
  minSizeKB: number;
  scanState: DupScanState;
  scanError: string;
  scannedRoot: string;
  progress: { phase: string; entries: number; done: number; total: number };
  result: DuplicateResult;
  selected: ReadonlySet<string>;
  trashing: { done: number; total: number } | null;
  outcomes: CopyOutcome[];
  setView(v: StorageView): void;
  setMinSize(kb: number): void;
  scan(root: string): Promise<void>;
  cancel(): Promise<void>;
  toggle(path: string, on: boolean): void;
  setSelection(paths: Iterable<string>): void;
  trash(paths: readonly string[]): Promise<CopyOutcome[]>;
  clearOutcomes(): void;
}

interface ItemReply {
  path?: unknown;
  ok?: unknown;
  code?: unknown;
  error?: unknown;
}

const REASONS = new Set<StayReason>(['last_copy', 'not_a_copy', 'protected', 'trash']);

let scanSeq = 0;

export const useDuplicates = create<DuplicatesState>()((set, get) => ({
  view: 'large',
  minSizeKB: 0,
  scanState: 'idle',
  scanError: '',
  scannedRoot: '',
  progress: { phase: '', entries: 0, done: 0, total: 0 },
  result: EMPTY_RESULT,
  selected: new Set(),
  trashing: null,
  outcomes: [],

  setView(view) {
    set({ view });
  },
  setMinSize(minSizeKB) {
    set({ minSizeKB });
  },
  async scan(root) {
    if (!root || get().trashing) return;
    const seq = ++scanSeq;
    set({ scanState: 'scanning', scanError: '', scannedRoot: root, progress: { phase: 'walk', entries: 0, done: 0, total: 0 }, result: EMPTY_RESULT, selected: new Set(), outcomes: [] });
    try {
      const raw = await call<unknown>('DuplicatesScan', root, get().minSizeKB);
      if (seq !== scanSeq) return;
      set({ result: cleanResult(raw), scanState: 'done' });
    } catch (err) {
      if (seq !== scanSeq) return;
      // A cancelled scan answers with an error; it shows as cancelled.
      if (get().scanState === 'cancelled') return;
      set({ scanState: 'error', scanError: errorText(err, translator) });
    }
  },
  async cancel() {
    if (get().scanState !== 'scanning') return;
    set({ scanState: 'cancelled' });
    try {
      await call('DuplicatesCancelScan');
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
  // One copy a call, so that the progress moves and each copy leaves the
  // list only when it really went to the Trash.
  async trash(paths) {
    const outcomes: CopyOutcome[] = [];
    const gone: string[] = [];
    set({ trashing: { done: 0, total: paths.length }, outcomes: [] });
    try {
      for (const [i, path] of paths.entries()) {
        try {
          const r = await call<{ items?: ItemReply[] }>('DuplicatesTrash', [path]);
          const item = Array.isArray(r?.items) ? r.items[0] : undefined;
          if (item?.ok === true) {
            outcomes.push({ path, ok: true });
            gone.push(path);
          } else {
            const code = typeof item?.code === 'string' && REASONS.has(item.code as StayReason) ? (item.code as StayReason) : 'failed';
            outcomes.push({ path, ok: false, reason: code, error: typeof item?.error === 'string' ? item.error : '' });
          }
        } catch (err) {
          outcomes.push({ path, ok: false, reason: 'failed', error: errorText(err, translator) });
        }
        set({ trashing: { done: i + 1, total: paths.length } });
      }
    } finally {
      const next = withoutCopies(get().result, get().selected, gone);
      set({ result: next.result, selected: next.selected, trashing: null, outcomes });
    }
    return outcomes;
  },
  clearOutcomes() {
    set({ outcomes: [] });
  },
}));

on('duplicates:scan:progress', (data) => {
  if (useDuplicates.getState().scanState !== 'scanning' || !data || typeof data !== 'object') return;
  const d = data as Record<string, unknown>;
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  useDuplicates.setState({ progress: { phase: typeof d.phase === 'string' ? d.phase : '', entries: n(d.entries), done: n(d.done), total: n(d.total) } });
});
