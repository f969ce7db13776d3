// The archive tools of the window: the lists to extract and to compress,
// their destinations, the running batch and its results. It outlives the
// screen, so a batch keeps reporting while the user looks elsewhere.
import { create } from 'zustand';
import { call, on } from '../lib/bridge/bridge';
import { errorText } from '../core/errors';
import { translator } from '../lib/i18n/i18n';
import { mergePaths, readProgress, type ArchiveProgress, type BatchCompressResult, type BatchExtractResult } from '../core/files';

export type ArchiveTab = 'extract' | 'compress';
export type BatchState = 'idle' | 'running' | 'done' | 'error';

interface ArchiveState {
  tab: ArchiveTab;
  // Extraction.
  archives: string[];
  extractDest: string;
  trashArchives: boolean;
  extractState: BatchState;
  extractProgress: ArchiveProgress | null;
  extractResult: BatchExtractResult | null;
  extractCancelled: boolean;
  // Compression.
  sources: string[];
  separate: boolean;
  compressDest: string;
  compressState: BatchState;
  compressProgress: ArchiveProgress | null;
  compressResult: BatchCompressResult | null;
  compressCancelled: boolean;
  error: string;
  setTab(tab: ArchiveTab): void;
  addArchives(paths: readonly unknown[]): void;
  removeArchive(path: string): void;
  addSources(paths: readonly unknown[]): void;
  removeSource(path: string): void;
  set(fields: Partial<Pick<ArchiveState, 'extractDest' | 'trashArchives' | 'separate' | 'compressDest'>>): void;
  extract(): Promise<void>;
  compress(): Promise<void>;
  cancel(): Promise<void>;
  clearExtract(): void;
  clearCompress(): void;
}

export const useArchive = create<ArchiveState>()((set, get) => ({
  tab: 'extract',
  archives: [],
  extractDest: '',
  trashArchives: false,
  extractState: 'idle',
  extractProgress: null,
  extractResult: null,
  extractCancelled: false,
  sources: [],
  separate: true,
  compressDest: '',
  compressState: 'idle',
  compressProgress: null,
  compressResult: null,
  compressCancelled: false,
  error: '',

  setTab(tab) {
    set({ tab });
  },
  addArchives(paths) {
    set({ archives: mergePaths(get().archives, paths) });
  },
  removeArchive(path) {
    set({ archives: get().archives.filter((p) => p !== path) });
  },
  addSources(paths) {
    set({ sources: mergePaths(get().sources, paths) });
  },
  removeSource(path) {
    set({ sources: get().sources.filter((p) => p !== path) });
  },
  set(fields) {
    set(fields);
  },
  async extract() {
    const { archives, extractDest, trashArchives } = get();
    if (archives.length === 0 || busy(get())) return;
    set({ extractState: 'running', extractProgress: { current: 0, total: archives.length, file: '', percent: 0 }, extractResult: null, extractCancelled: false, error: '' });
    try {
      const result = await call<BatchExtractResult>('ArchiveBatchExtract', archives, extractDest.trim(), trashArchives);
      set({ extractState: 'done', extractResult: result ?? { total: 0, succeeded: 0, failed: 0, results: [] } });
    } catch (err) {
      set({ extractState: 'error', error: errorText(err, translator) });
    }
  },
  async compress() {
    const { sources, compressDest, separate } = get();
    if (sources.length === 0 || busy(get())) return;
    set({ compressState: 'running', compressProgress: { current: 0, total: separate ? sources.length : 1, file: '', percent: 0 }, compressResult: null, compressCancelled: false, error: '' });
    try {
      const result = await call<BatchCompressResult>('ArchiveBatchCompress', sources, compressDest.trim(), '', separate);
      set({ compressState: 'done', compressResult: result ?? { totalArchives: 0, outputPaths: [], failed: 0, errors: [] } });
    } catch (err) {
      set({ compressState: 'error', error: errorText(err, translator) });
    }
  },
  async cancel() {
    const s = get();
    if (s.extractState === 'running') set({ extractCancelled: true });
    if (s.compressState === 'running') set({ compressCancelled: true });
    try {
      await call('ArchiveCancel');
    } catch {
      // The batch answers on its own when it ends.
    }
  },
  clearExtract() {
    set({ archives: [], extractState: 'idle', extractResult: null, extractProgress: null, extractCancelled: false });
  },
  clearCompress() {
    set({ sources: [], compressState: 'idle', compressResult: null, compressProgress: null, compressCancelled: false });
  },
}));

// Extraction and compression share one slot natively: one batch at a time.
export function busy(s: Pick<ArchiveState, 'extractState' | 'compressState'>): boolean {
  return s.extractState === 'running' || s.compressState === 'running';
}

on('archive:extract:progress', (data) => {
  const p = readProgress(data);
  if (p && useArchive.getState().extractState === 'running') useArchive.setState({ extractProgress: p });
});
on('archive:compress:progress', (data) => {
  const p = readProgress(data);
  if (p && useArchive.getState().compressState === 'running') useArchive.setState({ compressProgress: p });
});
