import { beforeEach, describe, expect, it } from 'vitest';
import { methods, type MethodName } from '../bindings';
import { deliver, useTransport } from '../lib/bridge/bridge';
import type { LargeFileItem } from '../core/files';
import { useStorage } from './storage';

const initial = useStorage.getState();
const byId = new Map<number, MethodName>(Object.entries(methods).map(([name, m]) => [m.id as number, name as MethodName]));

// A native side that answers from a table and records every call.
function fakeNative(answers: Partial<Record<MethodName, (...args: unknown[]) => unknown>>) {
  const calls: [MethodName, unknown[]][] = [];
  useTransport({
    onEvent: () => {},
    emit: () => {},
    async call(target, args) {
      const name = byId.get((target as { id: number }).id)!;
      calls.push([name, args]);
      const answer = answers[name];
      if (!answer) throw new Error(`unexpected call ${name}`);
      return answer(...args);
    },
  });
  return calls;
}

const file = (path: string, size: number): LargeFileItem => ({ path, name: path.split('/').pop()!, extension: '.iso', size, modifiedAt: '2026-01-01T00:00:00Z', category: 'installer' });

beforeEach(() => useStorage.setState(initial, true));

describe('large-file store', () => {
  it('takes an intent queued before the screen: adds the folder and scans it with the filters', async () => {
    const calls = fakeNative({
      StorageGetQuickRoots: () => [{ label: '下载文件夹（常用高发区）', path: '/h/Downloads', type: 'downloads' }],
      StorageScan: () => [file('/data/big.iso', 900)],
    });
    useStorage.getState().queueIntent('/data');
    useStorage.getState().setFilters({ minSizeMB: 500, ageDays: 90 });
    await useStorage.getState().takeIntent();
    const s = useStorage.getState();
    expect(s.pendingIntent).toBeNull();
    expect(s.roots.map((r) => r.path)).toEqual(['/h/Downloads', '/data']);
    expect(s.root).toBe('/data');
    expect(calls.find(([n]) => n === 'StorageScan')?.[1]).toEqual(['/data', 500, 90]);
    expect(s.items.map((i) => i.path)).toEqual(['/data/big.iso']);
    expect(s.scanState).toBe('done');
  });

  it('keeps a file that did not reach the Trash in the list and the selection', async () => {
    fakeNative({
      StorageTrashFiles: (paths) => {
        const p = (paths as string[])[0];
        return p.endsWith('locked.iso') ? { succeeded: 0, failed: 1, errors: ['trash: permission denied'] } : { succeeded: 1, failed: 0, errors: [] };
      },
    });
    const items = [file('/h/a.iso', 1), file('/h/locked.iso', 2), file('/h/c.iso', 3)];
    useStorage.setState({ items, selected: new Set(['/h/a.iso', '/h/locked.iso']) });
    const outcome = await useStorage.getState().trash(['/h/a.iso', '/h/locked.iso']);
    expect(outcome).toEqual({ succeeded: 1, failed: 1, errors: ['trash: permission denied'] });
    const s = useStorage.getState();
    expect(s.items.map((i) => i.path)).toEqual(['/h/locked.iso', '/h/c.iso']);
    expect([...s.selected]).toEqual(['/h/locked.iso']);
    expect(s.trashing).toBeNull();
  });

  it('shows progress only while scanning, and a cancelled scan keeps what it found', async () => {
    let finish!: (v: unknown) => void;
    fakeNative({ StorageScan: () => new Promise((r) => (finish = r)), StorageCancelScan: () => null });
    deliver('storage:scan:progress', { scanned: 1000, found: 1 });
    expect(useStorage.getState().progress).toEqual({ scanned: 0, found: 0 });
    useStorage.setState({ root: '/h' });
    const scan = useStorage.getState().scan();
    deliver('storage:scan:progress', { scanned: 2000, found: 3 });
    expect(useStorage.getState().progress).toEqual({ scanned: 2000, found: 3 });
    await useStorage.getState().cancel();
    finish([file('/h/x.iso', 5)]);
    await scan;
    expect(useStorage.getState().scanState).toBe('cancelled');
    expect(useStorage.getState().items).toHaveLength(1);
  });
});
