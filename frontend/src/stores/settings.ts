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

// Saves go out one after another, each with the newest record: two changes
// made in quick succession (language, then theme) must not reach the native
// side in the other order, and a record not yet loaded is fetched first so
// that a save never sends a partial one.
let queue: Promise<unknown> = Promise.resolve();
function serial<T>(job: () => Promise<T>): Promise<T> {
  const run = queue.then(job, job);
  queue = run.catch(() => undefined);
  return run;
}

export const useSettings = create<SettingsState>()((set, get) => {
  async function current(): Promise<Config | null> {
    const known = get().config;
    if (known) return known;
    try {
      const config = await call<Config>('GetConfig');
      if (config && !get().config) set({ config });
    } catch {
      // Nothing to build on yet.
    }
    return get().config;
  }

  return {
    config: null,
    loading: false,
    async load() {
      set({ loading: true });
      try {
        const config = await serial(() => call<Config>('GetConfig'));
        if (config) set({ config });
      } catch {
        // The previous record stays.
      } finally {
        set({ loading: false });
      }
    },
    async update(fields) {
      const known = get().config;
      if (known) set({ config: { ...known, ...fields } });
      await serial(async () => {
        // A load that was on its way when the change was made has replaced
        // the record since: the change goes on top of what is there now.
        const base = await current();
        if (!base) return;
        set({ config: { ...base, ...fields } });
        try {
          await call('SaveConfig', get().config);
        } catch {
          // Kept locally; the next load shows what was saved.
        }
      });
    },
    // Applies the theme at once, then saves it when the configuration holds
    // another one.
    async setTheme(theme) {
      useUI.getState().setTheme(theme);
      if (get().config?.theme === theme) return;
      await get().update({ theme });
    },
    async setLocale(locale) {
      await get().update({ locale });
      await setLanguage(locale);
    },
  };
});
