import { beforeAll, describe, expect, it } from 'vitest';
import { createTidyStore, type TidyStore } from './tidy';
import { initI18n, translator } from '../lib/i18n/i18n';
import type { TidyOp, TidyScanResult } from '../core/types';
import type { TidyCompactScan } from '../core/compact';

beforeAll(async () => {
  await initI18n('en');
});

interface Fake {
  store: TidyStore;
  calls: { name: string; args: unknown[] }[];
  config: Record<string, unknown>;
  frames: (() => void)[];
  timers: { fn: () => void; ms: number }[];
  time: number;
}

function scanResult(ops: TidyOp[], unmatchedFiles: string[] = []): TidyScanResult {
  return {
    root: '/r',
    files: [],
    unmatched: unmatchedFiles.length,
    unmatchedFiles,
    plan: { taskId: 't', sourceRoot: '/r', operations: ops },
  };
}

function fake(
  answers: Record<string, (...args: unknown[]) => unknown>,
  config: Record<string, unknown> = {},
  bound: readonly string[] = [],
): Fake {
  const calls: Fake['calls'] = [];
  const frames: (() => void)[] = [];
  const timers: Fake['timers'] = [];
  const cfg = { locale: 'en', theme: 'system', scanRecursive: false, includeHidden: false, ...config };
  const f: Fake = {
    calls,
    config: cfg,
    frames,
    timers,
    time: 1000,
    store: createTidyStore({
      tr: translator,
      schedule: (fn) => frames.push(fn),
      later: (fn, ms) => timers.push({ fn, ms }),
      now: () => f.time,
      has: (name) => bound.includes(name),
      call: async <R,>(name: string, ...args: unknown[]) => {
        calls.push({ name, args });
        if (name === 'GetConfig') return structuredClone(f.config) as R;
        if (name === 'SaveConfig') {
          f.config = args[0] as Record<string, unknown>;
          return null as R;
        }
        if (name === 'TidyFolderCatalog') return [{ key: 'unsorted', defaultName: 'Unsorted' }] as R;
        const answer = answers[name];
        if (!answer) throw new Error(`unexpected call ${name}`);
        return (await answer(...args)) as R;
      },
    }),
  };
  return f;
}

const rule = (id: string, src: string, dst: string, extra: Partial<TidyOp> = {}): TidyOp => ({
  id,
  sourceRel: src,
  targetRel: dst,
  sourceType: 'rule',
  confidence: 1,
  ...extra,
});

describe('tidy session', () => {
  it('keeps the files in use the scan left alone, and forgets them on the next scan', async () => {
    const inUse = [
      { relativePath: 'ubuntu.iso.part', reason: 'download in progress' },
      { relativePath: '~$Thesis.docx', reason: 'lock file of an open document' },
    ];
    let answer: TidyScanResult = { ...scanResult([rule('a', 'a.pdf', 'Docs/a.pdf')]), inUse };
    const f = fake({ TidyScan: () => answer });
    f.store.setState({ aiEnabled: false });
    await f.store.getState().scan('/r');
    expect(f.store.getState().inUse).toEqual(inUse);
    expect(f.store.getState().plan!.operations.map((o) => o.sourceRel)).toEqual(['a.pdf']);
    answer = scanResult([]);
    await f.store.getState().scan('/r');
    expect(f.store.getState().inUse).toEqual([]);
  });

  it('with AI off, files unmatched files under the unsorted folder at once', async () => {
    const f = fake({ TidyScan: () => scanResult([rule('a', 'a.pdf', 'Docs/a.pdf')], ['x.bin']) });
    f.store.setState({ aiEnabled: false });
    await f.store.getState().scan('/r');
    const s = f.store.getState();
    expect(s.scanState).toBe('done');
    expect(s.plan!.operations.map((o) => o.targetRel)).toEqual(['Docs/a.pdf', 'Unsorted/x.bin']);
    expect(s.unmatchedFiles).toEqual([]);
    expect(f.calls.some((c) => c.name === 'TidyAI')).toBe(false);
  });

  it('merges AI operations per frame, ignores other roots and a disabled AI', async () => {
    const f = fake({ TidyScan: () => scanResult([rule('a', 'a.pdf', 'Docs/a.pdf')], ['x.bin', 'y.bin']), TidyAI: () => 2 });
    f.store.setState({ aiEnabled: true });
    await f.store.getState().scan('/r');
    expect(f.store.getState().aiState).toBe('running');
    const { handleEvent } = f.store.getState();
    handleEvent('tidy:ai:op', { root: '/other', op: rule('o', 'x.bin', 'Other/x.bin', { sourceType: 'ai' }) });
    handleEvent('tidy:ai:op', { root: '/r', op: rule('b', 'x.bin', 'Data/x.bin', { sourceType: 'ai' }) });
    handleEvent('tidy:ai:op', { root: '/r', op: rule('c', 'y.bin', 'Data/x.bin', { sourceType: 'ai' }) });
    expect(f.store.getState().plan!.operations).toHaveLength(1); // not yet: batched
    expect(f.frames).toHaveLength(1);
    f.frames.shift()!();
    let s = f.store.getState();
    expect(s.plan!.operations.map((o) => [o.sourceRel, o.targetRel])).toEqual([
      ['a.pdf', 'Docs/a.pdf'],
      ['x.bin', 'Data/x.bin'],
      ['y.bin', 'Data/x (1).bin'],
    ]);
    expect(s.unmatchedFiles).toEqual([]);
    handleEvent('tidy:ai:log', { root: '/r', message: 'asking', level: 'weird' });
    handleEvent('tidy:ai:progress', { root: '/r', done: 1, total: 3 });
    expect(f.store.getState().aiLog.map((l) => l.level)).toEqual(['info']);
    expect(f.store.getState().aiProgress).toEqual({ done: 1, total: 3 });

    await f.store.getState().toggleAI(false);
    handleEvent('tidy:ai:op', { root: '/r', op: rule('d', 'z.bin', 'Data/z.bin', { sourceType: 'ai' }) });
    handleEvent('tidy:ai:done', { root: '/r', ops: [] });
    s = f.store.getState();
    expect(f.frames).toHaveLength(0);
    expect(s.aiState).toBe('idle');
    expect(s.plan!.operations.some((o) => o.sourceType === 'ai')).toBe(false);
    expect(s.plan!.operations.map((o) => o.targetRel)).toContain('Unsorted/x.bin');
  });

  it('under "keep" starts drops unchecked and executes only included operations', async () => {
    const ops = [rule('a', 'a.pdf', 'Docs/a.pdf'), rule('d', 'a copy.pdf', 'a copy.pdf', { sourceType: 'dedup', type: 'trash' })];
    const f = fake(
      {
        TidyScan: () => scanResult(ops),
        TidyExecute: (plan) => ({
          taskId: 'task',
          succeeded: (plan as { operations: unknown[] }).operations.length,
          failed: 0,
          skipped: 0,
          operations: [],
        }),
        TidyListHistory: () => ({ items: [], total: 0 }),
      },
      { duplicatePolicy: 'keep' },
    );
    f.store.setState({ aiEnabled: false });
    await f.store.getState().scan('/r');
    expect([...f.store.getState().excluded]).toEqual(['d']);
    await f.store.getState().execute();
    const exec = f.calls.find((c) => c.name === 'TidyExecute')!;
    expect((exec.args[0] as { operations: TidyOp[] }).operations.map((o) => o.id)).toEqual(['a']);
    expect(exec.args[1]).toBe(false);
    expect(f.store.getState().executeState).toBe('done');
    expect(f.store.getState().progress).toEqual({ done: 1, total: 1 });
  });

  it('runs a compact scan\'s plan by reference: kept operations by position in the shown order, the rest whole', async () => {
    // Native order differs from the order the window shows (by source).
    const answer = (): TidyCompactScan => ({
      root: '/r',
      fileCount: 6,
      unmatched: 1,
      unmatchedFiles: ['x.bin'],
      plan: {
        taskId: 'kept-1',
        sourceRoot: '/r',
        count: 4,
        ids: 'srt/b/a/mkv',
        dirs: ['', 'Docs', 'Videos'],
        source: [0, 0, 0, 0],
        sourceNames: 'Film 2020.srt/b.pdf/a.pdf/Film 2020.mkv',
        target: [2, 1, 1, 2],
        targetNames: '///',
        kinds: [{ type: 'move', sourceType: 'rule', confidence: 1 }],
        kind: [0, 0, 0, 0],
        conflicts: [],
      },
    });
    let runs = 0;
    const f = fake(
      {
        TidyScanCompact: answer,
        TidyExecuteKept: () => ({ taskId: `kept-${++runs}`, succeeded: 4, failed: 0, skipped: 0, operations: [] }),
        TidyListHistory: () => ({ items: [], total: 0 }),
      },
      {},
      ['TidyScanCompact', 'TidyExecuteKept'],
    );
    f.store.setState({ aiEnabled: false });
    await f.store.getState().scan('/r');
    const s = f.store.getState();
    expect(s.fileCount).toBe(6);
    expect(s.plan!.operations.map((o) => [o.sourceRel, o.targetRel])).toEqual([
      ['a.pdf', 'Docs/a.pdf'],
      ['b.pdf', 'Docs/b.pdf'],
      ['Film 2020.mkv', 'Videos/Film/Film 2020.mkv'],
      ['Film 2020.srt', 'Videos/Film/Film 2020.srt'],
      ['x.bin', 'Unsorted/x.bin'],
    ].sort((x, y) => (x[0] < y[0] ? -1 : 1)));
    f.store.getState().toggleExcluded('b');
    await f.store.getState().execute();
    expect(f.calls.some((c) => c.name === 'TidyExecute' || c.name === 'TidyScan')).toBe(false);
    const exec = f.calls.find((c) => c.name === 'TidyExecuteKept')!;
    expect(exec.args[0]).toBe('kept-1');
    const byId = (id: string) => s.plan!.operations.find((o) => o.id === id);
    // The grouped film and the unsorted fallback changed or are new: whole.
    expect(exec.args[1]).toEqual([byId('mkv'), byId('srt'), 2, byId('fallback-0')]);
    expect(exec.args[2]).toBe(false);
    expect(f.store.getState().executeState).toBe('done');
  });

  it.each([
    ['nothing set up', {}, false, false],
    ['a signed-in account', {}, true, true],
    ['an AI server of its own', { larkApiUrl: 'http://127.0.0.1:8080/v1' }, false, true],
    ['a blank server address', { larkApiUrl: '  ' }, false, false],
  ])('AI after start-up with %s: on=%s', async (_label, config, loggedIn, on) => {
    const f = fake(
      {
        GetSessionState: () => ({ loggedIn }),
        TidyListHistory: () => ({ items: [], total: 0 }),
        TidyRulePacks: () => ({ packs: [], problems: [] }),
      },
      config,
    );
    expect(f.store.getState().aiEnabled).toBe(false);
    await f.store.getState().init();
    expect(f.store.getState().aiEnabled).toBe(on);
  });

  it('turning the recursive switch on saves only that change', async () => {
    const f = fake({}, { tidyMode: 'type_first', folderOverrides: { docs: 'Papers' } });
    await f.store.getState().setRecursive(true);
    expect(f.config).toEqual({
      locale: 'en',
      theme: 'system',
      scanRecursive: true,
      includeHidden: false,
      tidyMode: 'type_first',
      folderOverrides: { docs: 'Papers' },
    });
  });

  it.each([
    ['a missing folder', () => Promise.reject(new Error('lstat /r: no such file or directory')), 'error', /^This folder does not exist\./],
    ['a failure', () => Promise.reject(new Error('open /r: permission denied')), 'error', /^Unexpected error \(/],
    ['no result', () => null, 'error', /^Unexpected error \(/],
    ['a cancelled scan', () => ({ root: '/r', files: null, unmatched: 0, cancelled: true, plan: null }), 'cancelled', null],
  ])('scan ends in its state after %s', async (_label, answer, state, message) => {
    const f = fake({ TidyScan: answer });
    await f.store.getState().scan('/r');
    const s = f.store.getState();
    expect(s.scanState).toBe(state);
    expect(s.plan).toBeNull();
    if (message) expect(s.scanError).toMatch(message);
  });

  it('draws execution progress a few times a second, never after the run ended', async () => {
    let finish: (r: unknown) => void = () => {};
    const ops = Array.from({ length: 3000 }, (_, i) => rule(`o${i}`, `f${i}.pdf`, `Docs/f${i}.pdf`));
    const f = fake({
      TidyScan: () => scanResult(ops),
      TidyExecute: () => new Promise((r) => (finish = r)),
      TidyListHistory: () => ({ items: [], total: 0 }),
    });
    f.store.setState({ aiEnabled: false });
    await f.store.getState().scan('/r');
    const running = f.store.getState().execute();
    const drawn: number[] = [];
    f.store.subscribe((s, prev) => {
      if (s.progress !== prev.progress) drawn.push(s.progress.done);
    });
    // 3,000 events over 600 ms of the run.
    for (let done = 1; done <= 3000; done++) {
      if (done % 5 === 0) f.time += 1;
      f.store.getState().handleEvent('tidy:execute:progress', { done, total: 3000 });
    }
    expect(drawn.length).toBeLessThanOrEqual(4);
    expect(f.timers).toHaveLength(1);
    f.timers.shift()!.fn();
    expect(drawn.at(-1)).toBe(3000);
    // Figures left over when the run ends are not drawn over its result.
    f.store.getState().handleEvent('tidy:execute:progress', { done: 2999, total: 3000 });
    finish({ taskId: 't', succeeded: 2000, failed: 0, skipped: 0, operations: [], cancelled: true });
    await running;
    for (const t of f.timers.splice(0)) t.fn();
    const s = f.store.getState();
    expect(s.executeState).toBe('cancelled');
    expect(s.progress.done).toBe(3000);
    expect(drawn.length).toBeLessThanOrEqual(5);
  });

  it('a Cancel pressed before the native run started is sent again until the run answers', async () => {
    let finish: (r: unknown) => void = () => {};
    const f = fake({
      TidyScan: () => scanResult([rule('a', 'a.pdf', 'Docs/a.pdf')]),
      TidyExecute: () => new Promise((r) => (finish = r)),
      TidyCancelExecute: () => null,
      TidyListHistory: () => ({ items: [], total: 0 }),
    });
    f.store.setState({ aiEnabled: false });
    await f.store.getState().scan('/r');
    const running = f.store.getState().execute();
    await f.store.getState().cancelExecute();
    const cancels = () => f.calls.filter((c) => c.name === 'TidyCancelExecute').length;
    expect(cancels()).toBe(1);
    for (let i = 0; i < 2; i++) {
      f.timers.shift()!.fn();
      await new Promise((r) => setTimeout(r, 0));
    }
    expect(cancels()).toBe(3);
    finish({ taskId: 't', succeeded: 0, failed: 0, skipped: 0, operations: [], cancelled: true });
    await running;
    for (const t of f.timers.splice(0)) t.fn();
    await new Promise((r) => setTimeout(r, 0));
    expect(cancels()).toBe(3);
    expect(f.store.getState().executeState).toBe('cancelled');
  });

  it('an AI batch keeps the conflict marks of the scan elsewhere in the plan', async () => {
    const ops = [rule('a', 'a.pdf', 'Docs/a.pdf'), rule('b', 'x/a.pdf', 'Docs/a (1).pdf', { conflict: true })];
    const f = fake({ TidyScan: () => scanResult(ops, ['y.bin']), TidyAI: () => 1 });
    f.store.setState({ aiEnabled: true });
    await f.store.getState().scan('/r');
    f.store.getState().handleEvent('tidy:ai:op', { root: '/r', op: rule('c', 'y.bin', 'Data/y.bin', { sourceType: 'ai' }) });
    f.frames.shift()!();
    const s = f.store.getState();
    expect(s.plan!.operations.map((o) => [o.targetRel, o.conflict === true])).toEqual([
      ['Docs/a.pdf', false],
      ['Docs/a (1).pdf', true],
      ['Data/y.bin', false],
    ]);
    expect(s.unmatchedFiles).toEqual([]);
  });

  // However the AI fails, the plan the user is reading does not change under
  // them; the files no rule placed go to the unsorted folder only when the
  // user asks.
  it.each([
    ['the call is refused', (): unknown => Promise.reject(new Error('AI_INSUFFICIENT_CREDIT')), null],
    ['the run ends in an error', (): unknown => 1, { name: 'tidy:ai:error', data: { root: '/r', code: 'AI_INSUFFICIENT_CREDIT' } }],
    [
      'the model gives no advice',
      (): unknown => 1,
      {
        name: 'tidy:ai:done',
        data: { root: '/r', adviceFailed: 'AI_INSUFFICIENT_CREDIT', count: 0, ops: [rule('u', 'x.bin', 'Unsorted/x.bin', { sourceType: 'fallback' })] },
      },
    ],
  ] as const)('when %s, the AI failure shows its text and the plan stays', async (_what, answer, event) => {
    const f = fake({ TidyScan: () => scanResult([rule('a', 'a.pdf', 'Docs/a.pdf')], ['x.bin']), TidyAI: answer });
    f.store.setState({ aiEnabled: true });
    await f.store.getState().scan('/r');
    await new Promise((r) => setTimeout(r, 0));
    const shown = f.store.getState().plan;
    if (event) f.store.getState().handleEvent(event.name, event.data);
    const s = f.store.getState();
    expect(s.aiState).toBe('error');
    expect(s.aiErrorCode).toBe('AI_INSUFFICIENT_CREDIT');
    expect(s.aiError).toBe('Insufficient AI credit. Please recharge.');
    expect(s.plan).toBe(shown);
    expect(s.unmatchedFiles).toEqual(['x.bin']);
    await f.store.getState().placeUnmatched();
    expect(f.store.getState().plan!.operations.map((o) => o.targetRel)).toEqual(['Docs/a.pdf', 'Unsorted/x.bin']);
  });
});

describe('rule packs', () => {
  const pack = (id: string, enabled: boolean, builtIn = true) => ({
    id,
    name: id,
    description: '',
    version: '1',
    enabled,
    priority: 50,
    builtIn,
    rules: [],
  });

  it('a pack switch saves the ids of the packs now enabled, keeping the rest of the record', async () => {
    let packs = [pack('general', true), pack('media', false), pack('mine', true, false)];
    const f = fake({ TidyRulePacks: () => ({ packs, problems: [] }) }, { tidyMode: 'type_first' });
    await f.store.getState().loadPacks();
    packs = packs.map((p) => (p.id === 'media' ? { ...p, enabled: true } : p));
    await f.store.getState().togglePack('media', true);
    expect(f.config.enabledRulePacks).toEqual(['general', 'media', 'mine']);
    expect(f.config.tidyMode).toBe('type_first');
    await f.store.getState().togglePack('general', false);
    expect(f.config.enabledRulePacks).toEqual(['media', 'mine']);
  });

  it.each([
    ['a refused text gives the native message', { error: 'invalid TOML: line 3, column 1: oops' }, 'invalid TOML: line 3, column 1: oops'],
    ['no result gives SAVE_FAILED', null, 'SAVE_FAILED'],
    ['a saved pack reloads the list', { pack: pack('mine', true, false) }, null],
  ])('saving: %s', async (_, answer, want) => {
    const f = fake({ TidySaveUserPack: () => answer, TidyRulePacks: () => ({ packs: [pack('mine', true, false)], problems: [] }) });
    const res = await f.store.getState().savePack('x = 1', false);
    expect(res.error).toBe(want);
    expect(f.calls[0]).toEqual({ name: 'TidySaveUserPack', args: ['x = 1', false] });
    expect(f.calls.some((c) => c.name === 'TidyRulePacks')).toBe(want === null);
    if (want === null) expect(f.store.getState().packs.map((p) => p.id)).toEqual(['mine']);
  });
});
