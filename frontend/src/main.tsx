import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';
import { App } from './app/App';
import { navigate } from './app/routes';
import { call, connect, emit, on } from './lib/bridge/bridge';
import { initI18n, setLanguage, translator } from './lib/i18n/i18n';
import { errorText } from './core/errors';
import { normalizeTheme } from './core/locale';
import type { Config } from './core/types';
import { applyTheme, useUI } from './stores/ui';
import { listenTidyEvents, tidyStore } from './stores/session';
import { useStorage } from './stores/storage';

async function start() {
  connect();
  const onPet = routeIsPet();
  // A storage request may arrive before any screen is drawn: the store
  // keeps it until the large files screen takes it.
  on('app:storage-open', (d) => {
    if (onPet()) return;
    const path = typeof d === 'string' ? d : (d as { path?: unknown } | null)?.path;
    if (typeof path !== 'string' || path.trim() === '') return;
    useStorage.getState().queueIntent(path);
    navigate('/storage');
  });
  await initI18n(navigator.language);
  applyTheme(useUI.getState().theme);

  // A rejected call that no screen handles becomes an error notice.
  window.addEventListener('unhandledrejection', (e) => {
    e.preventDefault();
    useUI.getState().toast({ kind: 'error', title: translator.t('common:error'), body: errorText(e.reason, translator) });
  });

  listenTidyEvents();
  on('tidy:notify', (d) => {
    const data = (d ?? {}) as { title?: unknown; body?: unknown };
    if (typeof data.title !== 'string') return;
    useUI.getState().toast({ kind: 'info', title: data.title, body: typeof data.body === 'string' ? data.body : undefined });
  });
  on('app:sort-open', (d) => {
    if (onPet()) return;
    const root = (d as { root?: unknown } | null)?.root;
    navigate('/tidy');
    if (typeof root === 'string' && root !== '') void tidyStore.getState().scan(root);
  });
  on('pet:open', (d) => {
    if (onPet()) return;
    const path = (d as { path?: unknown } | null)?.path;
    if (typeof path === 'string' && ['/tidy', '/storage', '/archive', '/rules', '/history'].includes(path)) navigate(path);
  });

  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );

  let config: Config | null = null;
  try {
    config = await call<Config>('GetConfig');
  } catch {
    config = null;
  }
  if (config?.locale) await setLanguage(config.locale);
  const theme = normalizeTheme(config?.theme);
  if (theme) useUI.getState().setTheme(theme);
  // Requests queued by the native side (a folder from the command line, a
  // link) wait for this: the listeners are in place and the tidy screen has
  // its settings.
  if (!onPet()) void tidyStore.getState().init().finally(() => emit('app:listening'));
}

function routeIsPet() {
  return () => window.location.hash.startsWith('#/pet');
}

void start();
