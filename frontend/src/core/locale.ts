// Language, theme and window-frame rules.

export type Language = 'en' | 'zh-CN';

export function normalizeLanguage(value: string | undefined | null): Language {
  if (!value) return 'en';
  if (value === 'en' || value === 'zh-CN') return value;
  if (value.toLowerCase().startsWith('zh')) return 'zh-CN';
  return 'en';
}

export type ThemeChoice = 'light' | 'dark' | 'system';

export function normalizeTheme(value: unknown): ThemeChoice | undefined {
  return value === 'light' || value === 'dark' || value === 'system' ? value : undefined;
}

// A traffic-light inset is taken only when it is a finite number that is 0 or
// at least 56; it is capped at 200. Anything else is ignored (undefined).
export function acceptInset(value: unknown): number | undefined {
  if (typeof value !== 'number' || !Number.isFinite(value)) return undefined;
  if (value < 0 || (value > 0 && value < 56)) return undefined;
  return Math.min(value, 200);
}

export const AI_LOG_LEVELS = ['system', 'info', 'running', 'success', 'error'] as const;
export type AILogLevel = (typeof AI_LOG_LEVELS)[number];

export function logLevel(value: unknown): AILogLevel {
  return (AI_LOG_LEVELS as readonly unknown[]).includes(value) ? (value as AILogLevel) : 'info';
}

// Status badge of a history entry, in order of precedence.
export type HistoryBadge = 'undone' | 'undoFailed' | 'partial' | 'failed' | 'cancelled' | 'done';

export function historyBadge(undoStatus: string, status: string): HistoryBadge {
  if (undoStatus === 'undone') return 'undone';
  if (undoStatus === 'undo_failed') return 'undoFailed';
  if (status === 'partial') return 'partial';
  if (status === 'failed') return 'failed';
  if (status === 'cancelled') return 'cancelled';
  return 'done';
}

export function opBadge(status: string): 'failed' | 'skipped' | 'moved' {
  if (status === 'failed') return 'failed';
  if (status === 'skipped' || status === '') return 'skipped';
  return 'moved';
}

export function percent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.max(0, Math.min(100, Math.round((done / total) * 100)));
}
