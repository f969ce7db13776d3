import { useMemo, useState } from 'react';
import { useT } from '../../lib/i18n/i18n';
import { ArrowRight, Undo2, X } from 'lucide-react';
import { countIncluded } from '../../core/plan';
import { percent } from '../../core/locale';
import { useTidy, tidyStore } from '../../stores/session';
import { useUI } from '../../stores/ui';
import { ConfirmDialog } from '../../ui/Dialog';
import { undoToast } from '../history/undoToast';

const fmt = new Intl.NumberFormat();

export function ExecuteBar() {
  const { t } = useT();
  // Only what the bar shows: progress redraws the bar alone, and the
  // counts are worked out again only when the plan or the choice changes.
  const planOps = useTidy((x) => x.plan?.operations);
  const excluded = useTidy((x) => x.excluded);
  const executeState = useTidy((x) => x.executeState);
  const executeError = useTidy((x) => x.executeError);
  const progress = useTidy((x) => x.progress);
  const lastResult = useTidy((x) => x.lastResult);
  const aiState = useTidy((x) => x.aiState);
  const previewOnExecute = useTidy((x) => x.previewOnExecute);
  const s = { executeState, executeError, progress, lastResult, aiState, previewOnExecute };
  const [confirming, setConfirming] = useState(false);
  const toast = useUI((u) => u.toast);
  const counts = useMemo(() => countIncluded(planOps ?? [], excluded), [planOps, excluded]);
  const ops = { length: planOps?.length ?? 0 };
  const included = { length: counts.included };
  const trash = counts.trash;
  const busy = s.executeState === 'executing';

  const start = () => {
    if (s.previewOnExecute) setConfirming(true);
    else void tidyStore.getState().execute();
  };
  const undo = async (taskId: string) => {
    const r = await tidyStore.getState().undo(taskId);
    toast(undoToast(r, t as (k: string, o?: Record<string, unknown>) => string));
  };

  let status: React.ReactNode = (
    <span className="dim num">{t('tidy:selectedOf', { selected: fmt.format(included.length), total: fmt.format(ops.length) })}</span>
  );
  if (s.aiState === 'running' && !busy) {
    status = (
      <span style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
        <span style={{ color: 'var(--ai-text)' }}>{t('tidy:aiRunning')}</span>
        <button type="button" className="btn flat" onClick={() => void tidyStore.getState().cancelAI()}>
          {t('tidy:cancelAI')}
        </button>
      </span>
    );
  }
  if (busy) {
    const pct = percent(s.progress.done, s.progress.total);
    status = (
      <div style={{ display: 'grid', gap: 4, width: '100%' }} role="status">
        <div style={{ display: 'flex', justifyContent: 'space-between', gap: 8 }}>
          <span>{t('tidy:executing')}</span>
          <span className="num dim">
            {pct}% · {t('tidy:progressCount', { done: fmt.format(s.progress.done), total: fmt.format(s.progress.total) })}
          </span>
        </div>
        <div className="progress" role="progressbar" aria-label={t('tidy:executing')} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
          <div style={{ width: `${pct}%` }} />
        </div>
      </div>
    );
  } else if (s.executeState === 'cancelled' && s.lastResult) {
    status = (
      <span role="status">
        {t('tidy:executeCancelled')} · {t('tidy:moved', { count: s.lastResult.succeeded })}
      </span>
    );
  } else if (s.executeState === 'done' && s.lastResult) {
    status = (
      <span role="status" style={{ display: 'flex', gap: 8, alignItems: 'center', flexWrap: 'wrap' }}>
        <span className="badge success">{t('tidy:moved', { count: s.lastResult.succeeded })}</span>
        {s.lastResult.failed > 0 && <span className="badge danger">{t('tidy:failedCount', { count: s.lastResult.failed })}</span>}
      </span>
    );
  } else if (s.executeState === 'error') {
    status = (
      <span role="alert" style={{ color: 'var(--danger-text)' }}>
        {s.executeError}
      </span>
    );
  }

  const lastTask = s.lastResult?.taskId;
  return (
    <div className="execbar">
      <div className="grow">{status}</div>
      {busy ? (
        <button type="button" className="btn" onClick={() => void tidyStore.getState().cancelExecute()}>
          <X size={16} aria-hidden /> {t('tidy:cancel')}
        </button>
      ) : (
        <>
          {lastTask && (s.executeState === 'done' || s.executeState === 'cancelled') && (
            <button type="button" className="btn" onClick={() => void undo(lastTask)}>
              <Undo2 size={16} aria-hidden /> {t('tidy:undo')}
            </button>
          )}
          {/* A plan that was carried out is not offered again; a rescan makes a new one. */}
          <button type="button" className="btn primary" disabled={included.length === 0 || s.executeState === 'done'} onClick={start}>
            {t('tidy:moveCount', { count: included.length })} <ArrowRight size={16} aria-hidden />
          </button>
        </>
      )}
      <ConfirmDialog
        open={confirming}
        title={t('tidy:confirmExecuteTitle')}
        confirm={t('tidy:confirmExecute')}
        cancel={t('common:cancel')}
        onCancel={() => setConfirming(false)}
        onConfirm={() => {
          setConfirming(false);
          void tidyStore.getState().execute();
        }}
      >
        <p>{t('tidy:confirmExecuteDesc', { count: included.length })}</p>
        {trash > 0 && <p className="warn">{t('tidy:trashWarning', { count: trash })}</p>}
        <p>{t('tidy:historyNote')}</p>
      </ConfirmDialog>
    </div>
  );
}
