// The tidy session: the folder being tidied, the plan and its
// post-processing, the AI stream, exclusions, execution, undo and history.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type {
  Config,
  TidyExecuteResult,
  TidyFile,
  TidyFolderOption,
  TidyHistoryItem,
  TidyHistoryPage,
  TidyOp,
  TidyOpHistoryItem,
  TidyPlan,
  TidyRulePack,
  TidyRulePacksResult,
  TidyPackProblem,
  TidyInUse,
  TidyScanResult,
  TidyUndoResult,
} from '../core/types';
import {
  aiMerge,
  defaultExclusions,
  fallbackOps,
  includedOps,
  mergeAIBatch,
  nameGrouping,
  remainingUnmatched,
  uniqueTargets,
} from '../core/plan';
import { decodePlan, keptItems, type TidyCompactScan } from '../core/compact';
import { errorCode, errorTextForCode, rejectionText, type Translator } from '../core/errors';
import { logLevel, type AILogLevel } from '../core/locale';

export type ScanState = 'idle' | 'scanning' | 'done' | 'cancelled' | 'error';
export type AIState = 'idle' | 'running' | 'done' | 'error';
export type ExecuteState = 'idle' | 'executing' | 'done' | 'cancelled' | 'error';

export interface AILogLine {
  id: number;
  time: number;
  level: AILogLevel;
  message: string;
  detail?: string;
  // The key of the line's text in the AI log table and the values it names;
  // message is the native side's own wording of it.
  key?: string;
  params?: Record<string, unknown>;
}

export const HISTORY_PAGE_SIZE = 20;

export interface TidyState {
  scanState: ScanState;
  scanError: string | null;
  root: string;
  files: TidyFile[];
  // How many files the scan found (the compact answer has no file list).
  fileCount: number;
  unmatched: number;
  unmatchedFiles: string[];
  inUse: TidyInUse[];
  plan: TidyPlan | null;
  recursive: boolean;
  includeHidden: boolean;
  aiEnabled: boolean;
  aiState: AIState;
  aiError: string | null;
  aiErrorCode: string | null;
  aiCount: number;
  aiLog: AILogLine[];
  aiProgress: { done: number; total: number } | null;
  executeState: ExecuteState;
  executeError: string | null;
  progress: { done: number; total: number };
  lastResult: TidyExecuteResult | null;
  excluded: ReadonlySet<string>;
  history: TidyHistoryItem[];
  historyTotal: number;
  historyPage: number;
  historyLoading: boolean;
  operations: TidyOpHistoryItem[];
  operationsTask: string | null;
  operationsLoading: boolean;
  packs: TidyRulePack[];
  packProblems: TidyPackProblem[];
  packsLoading: boolean;
  duplicatePolicy: string;
  previewOnExecute: boolean;
}

export interface TidyActions {
  init(): Promise<void>;
  // Scans the folder chosen in the open panel; false when none was chosen.
  pickFolderAndScan(): Promise<boolean>;
  scan(root: string): Promise<void>;
  rescan(): Promise<void>;
  setRecursive(v: boolean): Promise<void>;
  setIncludeHidden(v: boolean): Promise<void>;
  runAI(): Promise<void>;
  toggleAI(on: boolean): Promise<void>;
  cancelAI(): Promise<void>;
  // Puts the files no rule placed into the unsorted folder of the plan, for
  // a user who chooses so after the AI could not help.
  placeUnmatched(): Promise<void>;
  toggleExcluded(id: string): void;
  setExcluded(ids: readonly string[], excluded: boolean): void;
  selectAll(all: boolean): void;
  execute(): Promise<void>;
  cancelScan(): Promise<void>;
  cancelExecute(): Promise<void>;
  undo(taskId: string): Promise<TidyUndoResult | null>;
  loadHistory(page?: number): Promise<void>;
  loadOperations(taskId: string): Promise<void>;
  loadPacks(): Promise<void>;
  togglePack(id: string, on: boolean): Promise<void>;
  // Saves a pack's text; gives the native side's message when it refused it.
  savePack(text: string, builtIn: boolean): Promise<{ error: string | null; pack: TidyRulePack | null }>;
  resetPack(file: string): Promise<void>;
  deletePack(id: string): Promise<void>;
  deletePackFile(file: string): Promise<void>;
  getPack(id: string): Promise<string>;
  handleEvent(name: string, data: unknown): void;
  flush(): void;
  dispose(): void;
}

export type TidyStore = StoreApi<TidyState & TidyActions>;

export interface TidyDeps {
  // Calls a bound method by name; methods this build lacks reject.
  call: <R>(name: string, ...args: unknown[]) => Promise<R>;
  // Whether this build binds the method; without it the plan comes whole
  // (TidyScan) and goes back whole (TidyExecute).
  has?: (name: string) => boolean;
  tr: Translator;
  // Runs fn before the next frame is drawn; AI events are applied in
  // batches there, never one by one.
  schedule?: (fn: () => void) => void;
  now?: () => number;
  // Runs fn after ms; execution progress is drawn at that pace at most.
  later?: (fn: () => void, ms: number) => unknown;
}

// How often execution progress reaches the screen, however fast the native
// side reports it.
export const PROGRESS_INTERVAL_MS = 200;
// How long AI operations gather before they are merged into the plan.
export const AI_BATCH_MS = 150;
// A Cancel pressed while the native side is still reading the plan finds no
// run to stop yet; it is sent again at this pace until the run answers.
export const CANCEL_RETRY_MS = 250;

const initial = (): TidyState => ({
  scanState: 'idle',
  scanError: null,
  root: '',
  files: [],
  fileCount: 0,
  unmatched: 0,
  unmatchedFiles: [],
  inUse: [],
  plan: null,
  recursive: false,
  includeHidden: false,
  // AI starts off; init turns it on once an account or an AI server is set up.
  aiEnabled: false,
  aiState: 'idle',
  aiError: null,
  aiErrorCode: null,
  aiCount: 0,
  aiLog: [],
  aiProgress: null,
  executeState: 'idle',
  executeError: null,
  progress: { done: 0, total: 0 },
  lastResult: null,
  excluded: new Set(),
  history: [],
  historyTotal: 0,
  historyPage: 1,
  historyLoading: false,
  operations: [],
  operationsTask: null,
  operationsLoading: false,
  packs: [],
  packProblems: [],
  packsLoading: false,
  duplicatePolicy: 'keep_all',
  previewOnExecute: true,
});

function record(v: unknown): Record<string, unknown> {
  return v !== null && typeof v === 'object' ? (v as Record<string, unknown>) : {};
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

export function createTidyStore(deps: TidyDeps): TidyStore {
  const { call, tr } = deps;
  const later = deps.later ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
  const schedule = deps.schedule ?? ((fn: () => void) => later(fn, AI_BATCH_MS));
  const now = deps.now ?? (() => Date.now());
  // Execution progress waiting to be drawn, and when it last was.
  let pendingProgress: { done: number; total: number } | null = null;
  let progressTimer = false;
  let progressAt = -Infinity;
  let runSeq = 0;
  let logId = 0;
  let scanSeq = 0;
  // Operations of "tidy:ai:op" events waiting for the next frame.
  let pendingOps: TidyOp[] = [];
  let flushScheduled = false;
  let disposed = false;
  // The plan as the native side keeps it after a compact scan: executing
  // refers to its operations by position.
  let kept: { id: string; ops: readonly TidyOp[] } | null = null;
  const compact = () => deps.has?.('TidyScanCompact') === true && deps.has('TidyExecuteKept');

  const store = createStore<TidyState & TidyActions>()((set, get) => {
    const text = (reason: unknown) => errorTextForCode(errorCode(reason), tr);

    async function readConfig(): Promise<Config | null> {
      try {
        return (await call<Config>('GetConfig')) ?? null;
      } catch {
        return null;
      }
    }

    // AI can run with a signed-in account or with an AI server of the
    // user's own (an OpenAI-compatible address in the configuration).
    async function aiReady(cfg: Config | null): Promise<boolean> {
      if (cfg && typeof cfg.larkApiUrl === 'string' && cfg.larkApiUrl.trim() !== '') return true;
      try {
        const st = await call<{ loggedIn?: boolean } | null>('GetSessionState');
        return st?.loggedIn === true;
      } catch {
        return false;
      }
    }

    async function saveConfigField(fields: Partial<Config>) {
      const cfg = await readConfig();
      if (!cfg) return;
      try {
        await call('SaveConfig', { ...cfg, ...fields });
      } catch {
        // Saving a switch is best effort; the switch itself already moved.
      }
    }

    async function unsortedFolder(): Promise<string> {
      try {
        const list = await call<TidyFolderOption[]>('TidyFolderCatalog');
        const entry = (list ?? []).find((o) => o.key === 'unsorted');
        if (entry && entry.defaultName) return entry.defaultName;
      } catch {
        // Falls back to the interface's own name.
      }
      return tr.t('tidy:unsorted');
    }

    async function addFallback() {
      const s = get();
      if (!s.plan || s.unmatchedFiles.length === 0) return;
      const root = s.root;
      const folder = await unsortedFolder();
      const cur = get();
      if (!cur.plan || cur.root !== root) return;
      const extra = fallbackOps(cur.unmatchedFiles, folder);
      const ops = uniqueTargets(nameGrouping([...cur.plan.operations, ...extra]));
      set({ plan: { ...cur.plan, operations: ops }, unmatchedFiles: [] });
    }

    function addExclusionsFor(newOps: readonly TidyOp[], before: ReadonlySet<string>) {
      const add = defaultExclusions(
        newOps.filter((op) => !before.has(op.id)),
        get().duplicatePolicy,
      );
      if (add.length === 0) return get().excluded;
      const next = new Set(get().excluded);
      for (const id of add) next.add(id);
      return next;
    }

    function appendLog(level: AILogLevel, message: string, detail?: string, keyed?: Pick<AILogLine, 'key' | 'params'>) {
      const line: AILogLine = { id: ++logId, time: now(), level, message };
      if (detail) line.detail = detail;
      if (keyed?.key) Object.assign(line, keyed);
      set({ aiLog: [...get().aiLog, line] });
    }

    function flushOps() {
      flushScheduled = false;
      if (pendingOps.length === 0) return;
      const batch = pendingOps;
      pendingOps = [];
      const s = get();
      if (!s.plan) return;
      const merged = mergeAIBatch(s.plan.operations, batch, s.unmatchedFiles);
      // Only drops start excluded, and a batch with none adds none.
      const drops = batch.some((op) => defaultExclusions([op], s.duplicatePolicy).length > 0);
      const before = drops ? new Set(s.plan.operations.map((op) => op.id)) : null;
      set({
        plan: { ...s.plan, operations: merged.ops },
        excluded: before ? addExclusionsFor(merged.ops, before) : s.excluded,
        unmatchedFiles: merged.unmatched,
      });
    }

    function showProgress() {
      progressTimer = false;
      if (!pendingProgress) return;
      progressAt = now();
      set({ progress: pendingProgress });
      pendingProgress = null;
    }

    // Draws progress at once when the last drawing is old enough, else
    // keeps the newest figures for one drawing at the end of the interval.
    function takeProgress(p: { done: number; total: number }) {
      if (get().executeState !== 'executing') return;
      pendingProgress = p;
      if (progressTimer) return;
      const wait = progressAt + PROGRESS_INTERVAL_MS - now();
      if (wait <= 0) {
        showProgress();
        return;
      }
      progressTimer = true;
      const seq = runSeq;
      later(() => {
        if (seq === runSeq) showProgress();
      }, wait);
    }

    function endProgress() {
      runSeq++;
      pendingProgress = null;
      progressTimer = false;
      progressAt = -Infinity;
    }

    function relevant(data: Record<string, unknown>): boolean {
      const s = get();
      if (!s.aiEnabled) return false;
      const root = data.root;
      return !(typeof root === 'string' && root !== '' && root !== s.root);
    }

    return {
      ...initial(),

      async init() {
        const cfg = await readConfig();
        if (cfg) {
          set({
            recursive: cfg.scanRecursive === true,
            includeHidden: cfg.includeHidden === true,
            duplicatePolicy: typeof cfg.duplicatePolicy === 'string' ? cfg.duplicatePolicy : 'keep_all',
            previewOnExecute: cfg.previewOnExecute !== false,
          });
        }
        if (await aiReady(cfg)) set({ aiEnabled: true });
        await Promise.all([get().loadHistory(1), get().loadPacks()]);
      },

      async pickFolderAndScan() {
        let path = '';
        try {
          path = (await call<string>('OpenFolderDialog')) ?? '';
        } catch {
          path = '';
        }
        if (!path) return false;
        await get().scan(path);
        return true;
      },

      async scan(root: string) {
        const seq = ++scanSeq;
        pendingOps = [];
        kept = null;
        set({
          scanState: 'scanning',
          root,
          scanError: null,
          lastResult: null,
          executeState: 'idle',
          executeError: null,
          progress: { done: 0, total: 0 },
          aiState: 'idle',
          aiError: null,
          aiErrorCode: null,
          aiCount: 0,
          aiLog: [],
          aiProgress: null,
          excluded: new Set(),
          unmatchedFiles: [],
          inUse: [],
        });
        // The duplicate policy decides the default exclusions; read it afresh.
        const cfg = await readConfig();
        if (cfg && typeof cfg.duplicatePolicy === 'string') set({ duplicatePolicy: cfg.duplicatePolicy });
        if (cfg) set({ previewOnExecute: cfg.previewOnExecute !== false });
        let result: TidyScanResult | null;
        let fileCount = 0;
        try {
          if (compact()) {
            const got = await call<TidyCompactScan | null>('TidyScanCompact', root, get().recursive);
            result = null;
            if (got) {
              const plan = got.plan ? decodePlan(got.plan) : null;
              result = { ...got, files: [], plan };
              fileCount = got.fileCount ?? 0;
              if (plan && seq === scanSeq) kept = { id: plan.taskId, ops: plan.operations };
            }
          } else {
            result = await call<TidyScanResult | null>('TidyScan', root, get().recursive);
            fileCount = result?.files?.length ?? 0;
          }
        } catch (err) {
          if (seq !== scanSeq) return;
          // A folder that is not there is said plainly; other failures keep their text.
          const missing = /no such file or directory|ENOENT/i.test(rejectionText(err));
          set({ scanState: 'error', scanError: missing ? tr.t('tidy:folderMissing') : text(err) });
          return;
        }
        if (seq !== scanSeq) return;
        if (!result) {
          set({ scanState: 'error', scanError: text('scan returned null') });
          return;
        }
        if (result.cancelled) {
          set({ scanState: 'cancelled', plan: null, files: [], fileCount: 0, unmatched: 0, unmatchedFiles: [] });
          return;
        }
        const planIn = result.plan ?? { taskId: '', sourceRoot: root, operations: [] };
        const ops = nameGrouping(planIn.operations ?? []);
        set({
          scanState: 'done',
          files: result.files ?? [],
          fileCount,
          unmatched: result.unmatched ?? 0,
          unmatchedFiles: result.unmatchedFiles ?? [],
          inUse: result.inUse ?? [],
          plan: { ...planIn, operations: ops },
          excluded: new Set(defaultExclusions(ops, get().duplicatePolicy)),
        });
        if (get().aiEnabled) await get().runAI();
        else await addFallback();
      },

      async rescan() {
        const root = get().root;
        if (root) await get().scan(root);
      },

      async setRecursive(v) {
        set({ recursive: v });
        await saveConfigField({ scanRecursive: v });
        await get().rescan();
      },

      async setIncludeHidden(v) {
        set({ includeHidden: v });
        await saveConfigField({ includeHidden: v });
        await get().rescan();
      },

      async runAI() {
        const s = get();
        if (!s.root || s.aiState === 'running' || s.aiState === 'done') return;
        let plan = s.plan;
        let unmatchedFiles = s.unmatchedFiles;
        if (plan) {
          const back = plan.operations.filter((op) => op.sourceType === 'fallback').map((op) => op.sourceRel);
          if (back.length > 0) {
            unmatchedFiles = [...unmatchedFiles, ...back];
            plan = { ...plan, operations: plan.operations.filter((op) => op.sourceType !== 'fallback') };
          }
        }
        pendingOps = [];
        set({
          plan,
          unmatchedFiles,
          aiState: 'running',
          aiError: null,
          aiErrorCode: null,
          aiCount: 0,
          aiLog: [],
          aiProgress: null,
        });
        const root = s.root;
        try {
          const count = await call<number | null>('TidyAI', root, get().recursive);
          if (get().root !== root || get().aiState !== 'running') return;
          if (!count) set({ aiState: 'done', aiCount: 0 });
        } catch (err) {
          if (get().root !== root) return;
          const code = rejectionText(err).trim() || 'AI_ERROR';
          // The plan on screen stays as it is: the user is reading it.
          set({ aiState: 'error', aiErrorCode: code, aiError: errorTextForCode(errorCode(code), tr) });
        }
      },

      async toggleAI(on) {
        if (!on) {
          pendingOps = [];
          const s = get();
          if (s.aiState === 'running') void call('TidyCancelAI').catch(() => {});
          const plan = s.plan
            ? { ...s.plan, operations: s.plan.operations.filter((op) => op.sourceType !== 'ai') }
            : null;
          set({ aiEnabled: false, aiState: 'idle', aiCount: 0, plan });
          // The files the AI had placed are unmatched again and go to the
          // unsorted folder like the rest.
          if (plan && s.plan) {
            const removed = s.plan.operations.filter((op) => op.sourceType === 'ai').map((op) => op.sourceRel);
            if (removed.length > 0) set({ unmatchedFiles: [...get().unmatchedFiles, ...removed] });
          }
          await addFallback();
          return;
        }
        set({ aiEnabled: true });
        const s = get();
        if (s.scanState === 'done' && s.root) await get().runAI();
      },

      async cancelAI() {
        try {
          await call('TidyCancelAI');
        } catch {
          // The run ends on its own; the screen moves on either way.
        }
        flushOps();
        set({ aiState: 'idle' });
        appendLog('info', tr.t('tidy:aiCancelled'));
        await addFallback();
      },

      async placeUnmatched() {
        await addFallback();
      },

      toggleExcluded(id) {
        const next = new Set(get().excluded);
        if (next.has(id)) next.delete(id);
        else next.add(id);
        set({ excluded: next });
      },

      setExcluded(ids, excluded) {
        const next = new Set(get().excluded);
        for (const id of ids) {
          if (excluded) next.add(id);
          else next.delete(id);
        }
        set({ excluded: next });
      },

      selectAll(all) {
        const plan = get().plan;
        set({ excluded: all || !plan ? new Set() : new Set(plan.operations.map((op) => op.id)) });
      },

      async execute() {
        const s = get();
        if (!s.plan || s.executeState === 'executing') return;
        const ops = includedOps(s.plan.operations, s.excluded);
        if (ops.length === 0) return;
        endProgress();
        set({ executeState: 'executing', executeError: null, progress: { done: 0, total: ops.length } });
        let result: TidyExecuteResult | null;
        try {
          // A plan the native side keeps is run by reference: a big plan
          // would take long to send whole and to read back.
          result =
            kept && kept.id === s.plan.taskId
              ? await call<TidyExecuteResult | null>('TidyExecuteKept', kept.id, keptItems(kept.ops, ops), false)
              : await call<TidyExecuteResult | null>('TidyExecute', { ...s.plan, operations: ops }, false);
        } catch (err) {
          endProgress();
          set({ executeState: 'error', executeError: text(err) });
          return;
        }
        endProgress();
        if (!result) {
          set({ executeState: 'error', executeError: text('execute returned null') });
          return;
        }
        if (result.cancelled) {
          set({ executeState: 'cancelled', lastResult: result });
        } else {
          set({
            executeState: 'done',
            lastResult: result,
            progress: { done: result.succeeded + result.failed + result.skipped, total: ops.length },
          });
        }
        await get().loadHistory(1);
      },

      async cancelScan() {
        try {
          await call('TidyCancelScan');
        } catch {
          // The scan answers with its cancelled result.
        }
      },

      async cancelExecute() {
        const seq = runSeq;
        const send = async () => {
          if (disposed || seq !== runSeq || get().executeState !== 'executing') return;
          try {
            await call('TidyCancelExecute');
          } catch {
            // The run answers with its cancelled result.
          }
          later(() => void send(), CANCEL_RETRY_MS);
        };
        await send();
      },

      async undo(taskId) {
        let result: TidyUndoResult | null = null;
        try {
          result = await call<TidyUndoResult>('TidyUndo', taskId);
        } catch (err) {
          result = { taskId, reverted: 0, failed: 0, remaining: 0, error: text(err) };
        }
        await get().loadHistory(1);
        if (get().root) await get().rescan();
        return result;
      },

      async loadHistory(page = 1) {
        set({ historyLoading: true });
        try {
          const res = await call<TidyHistoryPage>('TidyListHistory', page, HISTORY_PAGE_SIZE);
          set({ history: res?.items ?? [], historyTotal: res?.total ?? 0, historyPage: page });
        } catch {
          // The previous page stays.
        } finally {
          set({ historyLoading: false });
        }
      },

      async loadOperations(taskId) {
        set({ operationsLoading: true, operationsTask: taskId, operations: [] });
        let ops: TidyOpHistoryItem[] = [];
        try {
          ops = (await call<TidyOpHistoryItem[]>('TidyListOperations', taskId)) ?? [];
        } catch {
          ops = [];
        }
        if (get().operationsTask === taskId) set({ operations: ops, operationsLoading: false });
      },

      async loadPacks() {
        set({ packsLoading: true });
        try {
          const res = await call<TidyRulePacksResult>('TidyRulePacks');
          set({ packs: res?.packs ?? [], packProblems: res?.problems ?? [] });
        } catch {
          // The previous lists stay.
        } finally {
          set({ packsLoading: false });
        }
      },

      async togglePack(id, on) {
        const packs = get().packs.map((p) => (p.id === id ? { ...p, enabled: on } : p));
        set({ packs });
        await saveConfigField({ enabledRulePacks: packs.filter((p) => p.enabled).map((p) => p.id) });
        await get().loadPacks();
        await get().rescan();
      },

      async savePack(packText, builtIn) {
        let res: { pack?: TidyRulePack; error?: string } | null = null;
        try {
          res = await call<{ pack?: TidyRulePack; error?: string } | null>('TidySaveUserPack', packText, builtIn);
        } catch (err) {
          return { error: text(err), pack: null };
        }
        if (!res) return { error: 'SAVE_FAILED', pack: null };
        if (typeof res.error === 'string' && res.error !== '') return { error: res.error, pack: null };
        await get().loadPacks();
        await get().rescan();
        return { error: null, pack: res.pack ?? null };
      },

      async resetPack(file) {
        await call('TidyResetBuiltinPack', file);
        await get().loadPacks();
        await get().rescan();
      },

      async deletePack(id) {
        await call('TidyDeleteUserPack', id);
        await get().loadPacks();
        await get().rescan();
      },

      async deletePackFile(file) {
        await call('TidyDeleteUserPackFile', file);
        await get().loadPacks();
      },

      async getPack(id) {
        try {
          const got = await call<string>('TidyGetUserPack', id);
          return typeof got === 'string' ? got : '';
        } catch {
          return '';
        }
      },

      handleEvent(name, raw) {
        if (disposed) return;
        const data = record(raw);
        switch (name) {
          case 'tidy:execute:progress':
            takeProgress({ done: num(data.done), total: num(data.total) });
            return;
          case 'tidy:execute:complete':
          case 'tidy:history:updated':
            void get().loadHistory(1);
            return;
        }
        if (!name.startsWith('tidy:ai:') || !relevant(data)) return;
        switch (name) {
          case 'tidy:ai:log': {
            const message = typeof data.message === 'string' ? data.message : '';
            if (message === '') return;
            const keyed =
              typeof data.key === 'string' && data.key !== ''
                ? { key: data.key, params: data.params && typeof data.params === 'object' ? record(data.params) : {} }
                : undefined;
            appendLog(logLevel(data.level), message, typeof data.detail === 'string' ? data.detail : undefined, keyed);
            return;
          }
          case 'tidy:ai:op': {
            const op = data.op as TidyOp | undefined;
            if (!op || typeof op !== 'object' || !get().plan) return;
            pendingOps.push(op);
            if (!flushScheduled) {
              flushScheduled = true;
              schedule(flushOps);
            }
            return;
          }
          case 'tidy:ai:progress':
            set({ aiProgress: { done: num(data.done), total: num(data.total) } });
            return;
          case 'tidy:ai:done': {
            flushOps();
            // Without the model's advice the ops are only the rules' fallback:
            // the plan the user is reading stays, and the notice says why.
            if (typeof data.adviceFailed === 'string' && data.adviceFailed !== '') {
              const code = data.adviceFailed;
              set({ aiState: 'error', aiErrorCode: code, aiError: errorTextForCode(code, tr) });
              return;
            }
            const list = Array.isArray(data.ops) ? (data.ops as TidyOp[]) : [];
            const s = get();
            if (!s.plan || list.length === 0) {
              set({ aiState: 'done', aiCount: list.length });
              return;
            }
            const ids = new Set(list.map((op) => op.id));
            const before = new Set(s.plan.operations.map((op) => op.id));
            const kept = s.plan.operations.filter((op) => !(op.sourceType === 'ai' && ids.has(op.id)));
            const ops = uniqueTargets(nameGrouping(aiMerge(kept, list)));
            set({
              plan: { ...s.plan, operations: ops },
              excluded: addExclusionsFor(ops, before),
              unmatchedFiles: remainingUnmatched(s.unmatchedFiles, ops),
              aiState: 'done',
              aiCount: list.length,
            });
            return;
          }
          case 'tidy:ai:error': {
            pendingOps = [];
            const code = typeof data.code === 'string' && data.code !== '' ? data.code : 'AI_ERROR';
            set({ aiState: 'error', aiErrorCode: code, aiError: errorTextForCode(code, tr) });
            return;
          }
        }
      },

      flush() {
        flushOps();
      },

      dispose() {
        disposed = true;
        pendingOps = [];
        endProgress();
      },
    };
  });
  return store;
}
