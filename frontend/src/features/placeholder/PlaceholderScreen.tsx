import { useT } from '../../lib/i18n/i18n';
import { Hourglass } from 'lucide-react';

export function PlaceholderScreen() {
  const { t } = useT();
  return (
    <div className="state">
      <div style={{ display: 'grid', gap: 12, justifyItems: 'center' }}>
        <Hourglass size={32} strokeWidth={1.75} className="dim" aria-hidden />
        <p className="dim" style={{ margin: 0 }}>{t('common:comingSoon')}</p>
      </div>
    </div>
  );
}
