// The pure part of the watch-folders section: records, states, the last-run
// line and the typed path check.

import { errorTextForCode, type Translator } from '../../core/errors';

export interface WatchLastRun {
  atMs: number;
  taskId: string;
  moved: number;
  failed: number;
  error?: string;
  // With AI on: the code of why the run used the rules only.
  aiFallback?: string;
}

export type WatchState = 'watching' | 'paused' | 'error' | 'stopped' | 'elsewhere';

export interface WatchInfo {
  id: string;
  path: string;
  recursive: boolean;
  ai: boolean;
  paused: boolean;
  state: WatchState;
  error?: string;
  temporary?: boolean;
  lastRun: WatchLastRun | null;
}

export interface WatchListResult {
  paused: boolean;
  settleSeconds: number;
  watches: WatchInfo[];
}

// A text key of the "watch" namespace with its values.
export interface Line {
  key: string;
  values?: Record<string, string | number>;
}

const BADGES: Record<WatchState, [string, string]> = {
  watching: ['watch:stateWatching', 'success'],
  paused: ['watch:statePaused', ''],
  error: ['watch:stateError', 'danger'],
  stopped: ['watch:stateStopped', 'warning'],
  elsewhere: ['watch:stateElsewhere', ''],
};

// The badge of a watch: its text key and style; unknown states read as stopped.
export function stateBadge(state: string): [string, string] {
  return BADGES[state as WatchState] ?? BADGES.stopped;
}

// How long ago, in the largest whole unit, as a text key and count.
export function ago(atMs: number, nowMs: number): Line {
  const s = Math.max(0, Math.floor((nowMs - atMs) / 1000));
  if (s < 60) return { key: 'watch:agoNow' };
  const m = Math.floor(s / 60);
  if (m < 60) return { key: 'watch:agoMinutes', values: { count: m } };
  const h = Math.floor(m / 60);
  if (h < 24) return { key: 'watch:agoHours', values: { count: h } };
  return { key: 'watch:agoDays', values: { count: Math.floor(h / 24) } };
}

// The last-run line of a watch.
export function lastRunLine(run: WatchLastRun | null): Line {
  if (!run || run.atMs <= 0) return { key: 'watch:neverRun' };
  if (run.error) return { key: 'watch:lastRunError', values: { error: run.error } };
  if (run.failed > 0) return { key: 'watch:lastRunFailed', values: { count: run.moved, failed: run.failed } };
  if (run.moved === 1) return { key: 'watch:lastRunMovedOne' };
  return { key: 'watch:lastRunMoved', values: { count: run.moved } };
}

// Why the last run of a watch with AI on went by the rules only, or null
// when it took the advice (or AI was off).
export function aiFallbackText(run: WatchLastRun | null, tr: Translator): string | null {
  const code = run?.aiFallback?.trim() ?? '';
  if (!run || run.atMs <= 0 || code === '') return null;
  const reason = code === 'AI_NOT_CONFIGURED' ? tr.t('watch:aiNotConfigured') : errorTextForCode(code, tr);
  return tr.t('watch:aiFallback', { reason });
}

// The folder name shown for a path.
export function folderName(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const at = trimmed.lastIndexOf('/');
  if (trimmed === '') return '/';
  return at < 0 ? trimmed : trimmed.slice(at + 1);
}

// Checks a typed folder before it is sent: a key for the problem, or null.
// The folder is sent byte for byte (a name may begin or end with a blank),
// so blanks before the "/" make it relative. The native side checks
// everything again; this only catches the obvious.
export function pathProblem(text: string): string | null {
  if (text.trim() === '') return 'watch:errEmpty';
  if (!text.startsWith('/') && text !== '~' && !text.startsWith('~/')) return 'watch:errRelative';
  return null;
}

// Replaces one watch in a list (by id), or the whole list when given one.
export function withWatch(list: WatchListResult, w: WatchInfo): WatchListResult {
  const at = list.watches.findIndex((x) => x.id === w.id);
  const watches = at < 0 ? [...list.watches, w] : list.watches.map((x) => (x.id === w.id ? w : x));
  return { ...list, watches };
}
