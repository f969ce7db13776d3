// What an undo tells the user: what moved back, what did not, and why.
import type { TidyUndoResult } from '../../core/types';
import type { Toast } from '../../stores/ui';

type T = (key: string, options?: Record<string, unknown>) => string;

export function undoToast(r: TidyUndoResult | null, t: T): Omit<Toast, 'id'> {
  if (!r || r.error !== undefined) {
    return { kind: 'error', title: t('tidy:undoFailedTitle'), body: r?.error || t('tidy:undoNothing') };
  }
  if (r.failed > 0) {
    return {
      kind: 'error',
      title: r.reverted > 0 ? t('tidy:undoPartialTitle', { count: r.reverted, failed: r.failed }) : t('tidy:undoFailedTitle'),
      body: t('tidy:undoFailedWhy', { count: r.failed }),
    };
  }
  return { kind: 'info', title: t('tidy:undoneToast', { count: r.reverted }) };
}
