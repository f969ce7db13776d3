import './history.css';
import { useEffect, useRef, useState } from 'react';
import { useT } from '../../lib/i18n/i18n';
import { ChevronDown, ChevronRight, History as HistoryIcon, RefreshCw, Undo2 } from 'lucide-react';
import { historyBadge, opBadge } from '../../core/locale';
import type { TidyHistoryItem } from '../../core/types';
import { HISTORY_PAGE_SIZE } from '../../stores/tidy';
import { useTidy, tidyStore } from '../../stores/session';
import { useUI } from '../../stores/ui';
import { TitleActions } from '../../ui/TitleActions';
import { useRovingRows } from '../../ui/roving';
import { undoToast } from './undoToast';

const BADGE = {
  undone: ['tidy:statusUndone', ''],
  undoFailed: ['tidy:statusUndoFailed', 'danger'],
  partial: ['tidy:statusPartial', 'warning'],
  failed: ['tidy:statusFailed', 'danger'],
  cancelled: ['tidy:statusCancelled', ''],
  done: ['tidy:statusDone', 'success'],
} as const;

const OP_BADGE = {
  failed: ['tidy:opFailed', 'danger'],
  skipped: ['tidy:opSkipped', ''],
  moved: ['tidy:opMoved', 'success'],
} as const;

function Operations({ taskId }: { taskId: string }) {
  const { t } = useT();
  const ops = useTidy((s) => (s.operationsTask === taskId ? s.operations : []));
  const loading = useTidy((s) => s.operationsTask === taskId && s.operationsLoading);
  if (loading) return <div className="hist-ops dim">{t('tidy:loading')}</div>;
  if (ops.length === 0) return <div className="hist-ops dim">{t('tidy:noOpDetails')}</div>;
  return (
    <ul className="hist-ops" style={{ listStyle: 'none', margin: 0 }} aria-label={t('tidy:detail')}>
      {ops.map((op) => {
        const [key, cls] = OP_BADGE[opBadge(op.status)];
        return (
          <li key={op.operationId} className="hist-op">
            <span className={`badge ${cls}`}>{t(key)}</span>
            <span className="paths">
              {op.sourceRel} <span className="dim">→</span> {op.targetRel}
            </span>
            {op.status === 'failed' && op.error && <span className="err">{op.error}</span>}
          </li>
        );
      })}
    </ul>
  );
}

function Task({ item, index, open, onToggle }: { item: TidyHistoryItem; index: number; open: boolean; onToggle(): void }) {
  const { t, i18n } = useT();
  const toast = useUI((u) => u.toast);
  const [busy, setBusy] = useState(false);
  const row = useRef<HTMLLIElement>(null);
  const [key, cls] = BADGE[historyBadge(item.undoStatus, item.status)];
  const when = new Date(item.createdAtMs).toLocaleString(i18n.language, { dateStyle: 'medium', timeStyle: 'short' });
  const undo = async () => {
    setBusy(true);
    const r = await tidyStore.getState().undo(item.id);
    setBusy(false);
    toast(undoToast(r, t as (k: string, o?: Record<string, unknown>) => string));
    // The Undo button goes once the run is undone: the focus stays in the
    // row, on its details button, rather than falling to the page.
    requestAnimationFrame(() => {
      const at = document.activeElement;
      if (!at || at === document.body) row.current?.querySelector<HTMLElement>('button')?.focus();
    });
  };
  return (
    <li ref={row} className="item" data-row={index}>
      <div className="hist-task">
        <button type="button" className="iconbtn" aria-expanded={open} aria-label={t('tidy:detail')} onClick={onToggle}>
          {open ? <ChevronDown size={16} aria-hidden /> : <ChevronRight size={16} aria-hidden />}
        </button>
        <div className="main">
          <div className="path" title={item.sourceRoot}>{item.sourceRoot}</div>
          <div className="sub num">
            <span>{when}</span>
            <span>{t('tidy:moved', { count: item.movedFiles })}</span>
            {item.failedFiles > 0 && <span style={{ color: 'var(--danger-text)' }}>{t('tidy:failedCount', { count: item.failedFiles })}</span>}
          </div>
        </div>
        <span className={`badge ${cls}`}>{t(key)}</span>
        {item.undoStatus === 'not_undone' && (
          <button
            type="button"
            className="btn"
            disabled={item.status === 'pending' || busy}
            aria-label={t('tidy:undoTaskLabel', { folder: item.sourceRoot, time: when })}
            onClick={() => void undo()}
          >
            <Undo2 size={16} aria-hidden /> {t('tidy:undoTask')}
          </button>
        )}
      </div>
      {open && <Operations taskId={item.id} />}
    </li>
  );
}

export function HistoryScreen() {
  const { t } = useT();
  const items = useTidy((s) => s.history);
  const total = useTidy((s) => s.historyTotal);
  const page = useTidy((s) => s.historyPage);
  const loading = useTidy((s) => s.historyLoading);
  const [open, setOpen] = useState<string | null>(null);
  const list = useRef<HTMLUListElement>(null);
  const keys = useRovingRows(list, items.length);
  useEffect(() => {
    void tidyStore.getState().loadHistory(1);
  }, []);
  const pages = Math.max(1, Math.ceil(total / HISTORY_PAGE_SIZE));
  const toggle = (id: string) => {
    if (open === id) {
      setOpen(null);
      return;
    }
    setOpen(id);
    void tidyStore.getState().loadOperations(id);
  };
  return (
    <div className="page">
      <TitleActions>
        <button type="button" className="iconbtn" aria-label={t('tidy:refreshHistory')} onClick={() => void tidyStore.getState().loadHistory(page)}>
          <RefreshCw size={18} strokeWidth={1.75} className={loading ? 'spin' : ''} aria-hidden />
        </button>
      </TitleActions>
      {items.length === 0 ? (
        <div className="card state" style={{ height: 'auto', minHeight: 240 }}>
          <div style={{ display: 'grid', gap: 12, justifyItems: 'center' }}>
            <HistoryIcon size={32} strokeWidth={1.5} className="dim" aria-hidden />
            <p className="dim" style={{ margin: 0 }}>{loading ? t('tidy:loading') : t('tidy:emptyHistory')}</p>
          </div>
        </div>
      ) : (
        <ul ref={list} className="card list" style={{ listStyle: 'none', margin: 0, padding: 0 }} aria-label={t('tidy:history')} {...keys}>
          {items.map((item, i) => (
            <Task key={item.id} item={item} index={i} open={open === item.id} onToggle={() => toggle(item.id)} />
          ))}
        </ul>
      )}
      {pages > 1 && (
        <nav className="pager" aria-label={t('common:pageOf', { page, pages })}>
          <button type="button" className="btn" disabled={page <= 1} onClick={() => void tidyStore.getState().loadHistory(page - 1)}>
            {t('common:previous')}
          </button>
          <span className="dim num">{t('common:pageOf', { page, pages })}</span>
          <button type="button" className="btn" disabled={page >= pages} onClick={() => void tidyStore.getState().loadHistory(page + 1)}>
            {t('common:next')}
          </button>
        </nav>
      )}
    </div>
  );
}
