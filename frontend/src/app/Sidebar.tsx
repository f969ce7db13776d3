import { useT } from '../lib/i18n/i18n';
import { ROUTES } from './routes';
import { Tip } from '../ui/Tip';
import { useAccount } from '../stores/account';

export function Sidebar({ route, collapsed }: { route: string; collapsed: boolean }) {
  const { t } = useT();
  const profile = useAccount((s) => s.profile);
  const initial = (() => {
    const name = String(profile?.username || profile?.email || profile?.phone || '').trim();
    return name ? [...name][0].toUpperCase() : '';
  })();
  return (
    <nav className={`sidebar${collapsed ? ' collapsed' : ''}`} aria-label={t('common:navigation')}>
      {ROUTES.map((r) => {
        const label = t(r.label);
        const Icon = r.icon;
        const icon =
          r.path === '/account' && initial ? (
            <span aria-hidden style={{ width: 18, height: 18, borderRadius: 9, background: 'var(--accent)', color: 'var(--accent-fg)', display: 'grid', placeItems: 'center', fontSize: 11, fontWeight: 600 }}>
              {initial}
            </span>
          ) : (
            <Icon size={18} strokeWidth={1.75} aria-hidden />
          );
        const link = (
          <a key={r.path} href={`#${r.path}`} className="navitem" aria-current={route === r.path ? 'page' : undefined} aria-label={collapsed ? label : undefined}>
            {icon}
            {!collapsed && <span>{label}</span>}
          </a>
        );
        return collapsed ? (
          <Tip key={r.path} label={label} side="right">
            {link}
          </Tip>
        ) : (
          link
        );
      })}
    </nav>
  );
}
