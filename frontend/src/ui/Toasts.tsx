import { X } from 'lucide-react';
import { useT } from '../lib/i18n/i18n';
import { useUI } from '../stores/ui';

export function Toasts() {
  const toasts = useUI((s) => s.toasts);
  const dismiss = useUI((s) => s.dismiss);
  const { t } = useT();
  return (
    <div className="toasts" role="region" aria-label={t('common:appName')}>
      {toasts.map((toast) => (
        <div key={toast.id} className={`toast ${toast.kind}`} role={toast.kind === 'error' ? 'alert' : 'status'}>
          <div style={{ flex: 1, minWidth: 0 }}>
            <div className="t">{toast.title}</div>
            {toast.body && <div className="d">{toast.body}</div>}
          </div>
          <button type="button" className="iconbtn" style={{ width: 24, height: 24 }} aria-label={t('common:dismiss')} onClick={() => dismiss(toast.id)}>
            <X size={14} aria-hidden />
          </button>
        </div>
      ))}
    </div>
  );
}
