import { beforeEach, describe, expect, it } from 'vitest';
import { methods, type MethodName } from '../bindings';
import { useTransport } from '../lib/bridge/bridge';
import type { Config } from '../core/types';
import { useSettings } from './settings';
import { useUI } from './ui';

const byId = new Map<number, MethodName>(Object.entries(methods).map(([name, m]) => [m.id as number, name as MethodName]));

// A native side whose saves finish in the reverse order of their arrival
// unless the store waits for each one.
function slowNative(stored: Config) {
  const saved: Config[] = [];
  let delay = 40;
  useTransport({
    onEvent: () => {},
    emit: () => {},
    async call(target, args) {
      const name = byId.get((target as { id: number }).id)!;
      if (name === 'GetConfig') return { ...stored };
      if (name === 'SaveConfig') {
        const wait = (delay = Math.max(0, delay - 20));
        await new Promise((r) => setTimeout(r, wait + 10));
        stored = args[0] as Config;
        saved.push(stored);
        return null;
      }
      throw new Error(`unexpected call ${name}`);
    },
  });
  return { saved, stored: () => stored };
}

beforeEach(() => {
  useSettings.setState({ config: null, loading: false });
  useUI.setState({ setTheme: (theme) => useUI.setState({ theme }) });
});

describe('settings store', () => {
  it('saves changes in the order they were made, each with the whole record', async () => {
    const native = slowNative({ locale: 'en', theme: 'light', folder_locale: 'en' } as unknown as Config);
    await Promise.all([useSettings.getState().update({ locale: 'zh-CN' } as Partial<Config>), useSettings.getState().setTheme('dark')]);
    expect(native.stored()).toMatchObject({ locale: 'zh-CN', theme: 'dark', folder_locale: 'en' });
    for (const record of native.saved) expect(record).toHaveProperty('folder_locale', 'en');
  });

  it('keeps a change made while a load is on its way', async () => {
    const native = slowNative({ locale: 'en', theme: 'system', folder_locale: 'en' } as unknown as Config);
    await useSettings.getState().load();
    const reload = useSettings.getState().load();
    const change = useSettings.getState().setTheme('dark');
    await Promise.all([reload, change]);
    expect(native.stored()).toMatchObject({ theme: 'dark' });
    expect(useSettings.getState().config).toMatchObject({ theme: 'dark' });
  });
});
