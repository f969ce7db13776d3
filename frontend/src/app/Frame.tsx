import { useEffect, useState, type ReactNode } from 'react';
import { useT } from '../lib/i18n/i18n';
import { Copy, Minus, PanelLeft, Square, X } from 'lucide-react';
import { call, isDesktop, on } from '../lib/bridge/bridge';
import { acceptInset } from '../core/locale';
import { useUI } from '../stores/ui';
import { ACTIONS_SLOT_ID } from '../ui/TitleActions';
import { Tip } from '../ui/Tip';
import { Sidebar } from './Sidebar';
import { ROUTES } from './routes';

const isMac = typeof navigator !== 'undefined' && /Mac/i.test(navigator.platform);

// The left inset of the title bar that keeps clear of the window buttons a
// shell draws itself (on macOS); 0 elsewhere until the shell says otherwise.
function useInset(): number {
  const [inset, setInset] = useState(isMac ? 100 : 0);
  useEffect(() => {
    const take = (v: unknown) => {
      const ok = acceptInset(v);
      if (ok !== undefined) setInset(ok);
    };
    const ask = () => void call<number>('TrafficLightSafeInset').then(take, () => {});
    ask();
    const timer = setInterval(ask, 2000);
    window.addEventListener('resize', ask);
    const off = on('shell:traffic-light-inset', (d) => take(typeof d === 'object' && d !== null ? (d as { inset?: unknown }).inset ?? d : d));
    return () => {
      clearInterval(timer);
      window.removeEventListener('resize', ask);
      off();
    };
  }, []);
  return inset;
}

function WindowButtons() {
  const { t } = useT();
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const poll = () => void call<boolean>('WindowIsMaximized').then((v) => setMaximized(v === true), () => {});
    poll();
    const timer = setInterval(poll, 1000);
    window.addEventListener('resize', poll);
    return () => {
      clearInterval(timer);
      window.removeEventListener('resize', poll);
    };
  }, []);
  const op = (name: 'WindowMinimize' | 'WindowToggleMaximize' | 'WindowClose') => () => void call(name).catch(() => {});
  return (
    <div className="winbuttons">
      <button type="button" className="winbtn" aria-label={t('common:minimize')} onClick={op('WindowMinimize')}>
        <Minus size={14} aria-hidden />
      </button>
      <button type="button" className="winbtn" aria-label={t(maximized ? 'common:restore' : 'common:maximize')} onClick={op('WindowToggleMaximize')}>
        {maximized ? <Copy size={12} aria-hidden /> : <Square size={11} aria-hidden />}
      </button>
      <button type="button" className="winbtn" aria-label={t('common:close')} onClick={op('WindowClose')}>
        <X size={14} aria-hidden />
      </button>
    </div>
  );
}

export function Frame({ route, children }: { route: string; children: ReactNode }) {
  const { t } = useT();
  const collapsed = useUI((s) => s.sidebarCollapsed);
  const setCollapsed = useUI((s) => s.setSidebarCollapsed);
  const inset = useInset();
  const def = ROUTES.find((r) => r.path === route);
  const title = def ? t(def.label) : t('common:appName');
  // With the sidebar collapsed the expand button sits at inset + 4 and the
  // title at inset + 60; with it open the title starts at 8.
  const toggleLeft = collapsed ? inset + 4 : 8;
  return (
    <div className="app">
      <a
        href="#content"
        className="skiplink"
        onClick={(e) => {
          // Routes live in the hash: move the focus without navigating.
          e.preventDefault();
          document.getElementById('content')?.focus();
        }}
      >
        {t('common:skipToContent')}
      </a>
      <header className="titlebar" style={{ paddingLeft: 0, gap: 0 }}>
        <div style={{ width: toggleLeft, flex: 'none' }} />
        <Tip label={t(collapsed ? 'common:expandSidebar' : 'common:collapseSidebar')}>
          <button
            type="button"
            className="iconbtn"
            aria-label={t(collapsed ? 'common:expandSidebar' : 'common:collapseSidebar')}
            aria-expanded={!collapsed}
            onClick={() => setCollapsed(!collapsed)}
          >
            <PanelLeft size={18} strokeWidth={1.75} aria-hidden />
          </button>
        </Tip>
        <div style={{ width: collapsed ? 60 - 4 - 34 : 8, flex: 'none' }} />
        <h1>{title}</h1>
        <div className="spacer" />
        <div className="actions" id={ACTIONS_SLOT_ID} />
        {/* In a browser tab the window is the browser's own: no buttons that cannot work. */}
        {!isMac && isDesktop() && <WindowButtons />}
        <div style={{ width: 8, flex: 'none' }} />
      </header>
      <div className="body">
        <Sidebar route={route} collapsed={collapsed} />
        <main className="content" id="content" tabIndex={-1}>
          {children}
        </main>
      </div>
    </div>
  );
}
