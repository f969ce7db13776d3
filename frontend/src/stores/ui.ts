// Interface state of the window: theme, sidebar, toasts and error notices.
import { create } from 'zustand';
import { normalizeTheme, type ThemeChoice } from '../core/locale';

export const THEME_KEY = 'larkspur-theme';
export const SIDEBAR_KEY = 'larkspur.sidebar.collapsed';

export interface Toast {
  id: number;
  kind: 'info' | 'error';
  title: string;
  body?: string;
}

interface UIState {
  theme: ThemeChoice;
  sidebarCollapsed: boolean;
  toasts: Toast[];
  setTheme(theme: ThemeChoice): void;
  setSidebarCollapsed(v: boolean): void;
  toast(t: Omit<Toast, 'id'>): void;
  dismiss(id: number): void;
}

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage may be unavailable; the choice then lasts for this window.
  }
}

let toastId = 0;

export const useUI = create<UIState>()((set, get) => ({
  theme: normalizeTheme(read(THEME_KEY)) ?? 'system',
  sidebarCollapsed: read(SIDEBAR_KEY) === 'true',
  toasts: [],
  setTheme(theme) {
    write(THEME_KEY, theme);
    set({ theme });
    applyTheme(theme);
  },
  setSidebarCollapsed(v) {
    write(SIDEBAR_KEY, v ? 'true' : 'false');
    set({ sidebarCollapsed: v });
  },
  toast(t) {
    const id = ++toastId;
    set({ toasts: [...get().toasts, { ...t, id }].slice(-4) });
    setTimeout(() => get().dismiss(id), t.kind === 'error' ? 8000 : 5000);
  },
  dismiss(id) {
    set({ toasts: get().toasts.filter((t) => t.id !== id) });
  },
}));

const media = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;

export function applyTheme(theme: ThemeChoice) {
  const dark = theme === 'dark' || (theme === 'system' && media?.matches === true);
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
}

media?.addEventListener('change', () => applyTheme(useUI.getState().theme));
