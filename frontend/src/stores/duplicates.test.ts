import { beforeEach, describe, expect, it } from 'vitest';
import { methods, type MethodName } from '../bindings';
import { deliver, useTransport } from '../lib/bridge/bridge';
import { useDuplicates } from './duplicates';

const initial = useDuplicates.getState();
const byId = new Map<number, MethodName>(Object.entries(methods).map(([name, m]) => [m.id as number, name as MethodName]));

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

const copy = (path: string) => ({ path, relative_path: path.slice(3), root: 0, modified_at: null });
const found = {
  folders: [{ kind: 'folder', size: 100, files: 2, copies: [copy('/d/A'), copy('/d/A (copy)')] }],
  files: [{ kind: 'file', size: 5, files: 1, copies: [copy('/d/n.txt'), copy('/d/n (copy).txt'), copy('/d/m.txt')] }],
  entries: 9,
  unreadable: [],
};

beforeEach(() => useDuplicates.setState(initial, true));

describe('duplicates store', () => {
  it('moves copies one by one; a refused copy keeps its row and tick with the reason', async () => {
    const calls = fakeNative({
      DuplicatesScan: () => found,
      DuplicatesTrash: (paths) => {
        const path = (paths as string[])[0];
        if (path === '/d/m.txt') return { succeeded: 0, failed: 1, items: [{ path, ok: false, code: 'last_copy', error: 'the last copy stays' }] };
        if (path === '/d/A (copy)') throw new Error('bridge down');
        return { succeeded: 1, failed: 0, items: [{ path, ok: true, code: '', error: '' }] };
      },
    });
    await useDuplicates.getState().scan('/d');
    expect(calls[0]).toEqual(['DuplicatesScan', ['/d', 0]]);
    useDuplicates.getState().setSelection(['/d/A (copy)', '/d/n (copy).txt', '/d/m.txt']);
    const out = await useDuplicates.getState().trash(['/d/A (copy)', '/d/n (copy).txt', '/d/m.txt']);
    expect(calls.slice(1).map(([, a]) => a)).toEqual([[['/d/A (copy)']], [['/d/n (copy).txt']], [['/d/m.txt']]]);
    expect(out.map((o) => [o.path, o.ok, o.reason])).toEqual([
      ['/d/A (copy)', false, 'failed'],
      ['/d/n (copy).txt', true, undefined],
      ['/d/m.txt', false, 'last_copy'],
    ]);
    const s = useDuplicates.getState();
    expect(s.result.files[0].copies.map((c) => c.path)).toEqual(['/d/n.txt', '/d/m.txt']);
    expect(s.result.folders).toHaveLength(1);
    expect([...s.selected].sort()).toEqual(['/d/A (copy)', '/d/m.txt']);
    expect(s.outcomes).toEqual(out);
    expect(s.trashing).toBeNull();
  });

  it('shows a cancelled scan as cancelled, not failed, and takes progress only while scanning', async () => {
    let fail: (e: Error) => void = () => {};
    fakeNative({ DuplicatesScan: () => new Promise((_, reject) => (fail = reject)), DuplicatesCancelScan: () => null });
    const scan = useDuplicates.getState().scan('/d');
    deliver('duplicates:scan:progress', { phase: 'compare', entries: 40, done: 3, total: 8 });
    expect(useDuplicates.getState().progress).toEqual({ phase: 'compare', entries: 40, done: 3, total: 8 });
    await useDuplicates.getState().cancel();
    fail(new Error('context canceled'));
    await scan;
    expect(useDuplicates.getState().scanState).toBe('cancelled');
    deliver('duplicates:scan:progress', { phase: 'walk', entries: 99 });
    expect(useDuplicates.getState().progress.entries).toBe(40);
  });
});
