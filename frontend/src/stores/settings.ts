// The configuration record as the screens see it.
import { create } from 'zustand';
import { call } from '../lib/bridge/bridge';
import { setLanguage } from '../lib/i18n/i18n';
import type { Config } from '../core/types';
import type { ThemeChoice } from '../core/locale';
import { useUI } from './ui';

interface SettingsState {
  config: Config | null;
  loading: boolean;
  load(): Promise<void>;
  update(fields: Partial<Config>): Promise<void>;
  setLocale(locale: string): Promise<void>;
  setTheme(theme: ThemeChoice): Promise<void>;
}

export const useSettings = create<SettingsState>()((set, get) => ({
  config: null,
  loading: false,
  async load() {
    set({ loading: true });
    try {
      const config = await call<Config>('GetConfig');
      if (config) set({ config });
    } catch {
      // The previous record stays.
    } finally {
      set({ loading: false });
    }
  },
  async update(fields) {
    const config = { ...(get().config ?? {}), ...fields };
    set({ config });
    try {
      await call('SaveConfig', config);
    } catch {
      // Kept locally; the next load shows what was saved.
    }
  },
  // Applies the theme at once, then saves it when the configuration holds
  // another one.
  async setTheme(theme) {
    useUI.getState().setTheme(theme);
    let config: Config | null = null;
    try {
      config = await call<Config>('GetConfig');
    } catch {
      return;
    }
    if (!config || config.theme === theme) return;
    set({ config: { ...config, theme } });
    try {
      await call('SaveConfig', { ...config, theme });
    } catch {
      // The theme stays applied for this window.
    }
  },
  async setLocale(locale) {
    await get().update({ locale });
    await setLanguage(locale);
  },
}));
