import { describe, expect, it } from 'vitest';
import { aiFallbackText, ago, folderName, lastRunLine, pathProblem, stateBadge, withWatch, type WatchInfo, type WatchListResult } from './watchLogic';

const watch = (id: string, extra: Partial<WatchInfo> = {}): WatchInfo => ({
  id,
  path: `/home/u/${id}`,
  recursive: false,
  ai: false,
  paused: false,
  state: 'watching',
  lastRun: null,
  ...extra,
});

describe('watch folders logic', () => {
  it('says why a run went by the rules only', () => {
    const texts: Record<string, string> = {
      'watch:aiFallback': 'not used: {{reason}}',
      'watch:aiNotConfigured': 'not set up',
      'errors:AI_INVALID_KEY': 'bad key',
      'errors:unknown': 'unexpected ({{code}})',
    };
    const tr = {
      exists: (k: string) => k in texts,
      t: (k: string, o?: Record<string, unknown>) =>
        (texts[k] ?? k).replace(/\{\{(\w+)\}\}/g, (_, v: string) => String(o?.[v] ?? '')),
    };
    const run = { atMs: 5, taskId: 't', moved: 1, failed: 0 };
    expect(aiFallbackText(null, tr)).toBeNull();
    expect(aiFallbackText(run, tr)).toBeNull();
    expect(aiFallbackText({ ...run, atMs: 0, aiFallback: 'AI_ERROR' }, tr)).toBeNull();
    expect(aiFallbackText({ ...run, aiFallback: 'AI_NOT_CONFIGURED' }, tr)).toBe('not used: not set up');
    expect(aiFallbackText({ ...run, aiFallback: 'AI_INVALID_KEY' }, tr)).toBe('not used: bad key');
    expect(aiFallbackText({ ...run, aiFallback: 'SOMETHING_NEW' }, tr)).toBe('not used: unexpected (SOMETHING_NEW)');
  });

  it('describes the last run', () => {
    expect(lastRunLine(null)).toEqual({ key: 'watch:neverRun' });
    expect(lastRunLine({ atMs: 0, taskId: '', moved: 0, failed: 0 })).toEqual({ key: 'watch:neverRun' });
    expect(lastRunLine({ atMs: 5, taskId: 't', moved: 1, failed: 0 })).toEqual({ key: 'watch:lastRunMovedOne' });
    expect(lastRunLine({ atMs: 5, taskId: 't', moved: 3, failed: 0 })).toEqual({ key: 'watch:lastRunMoved', values: { count: 3 } });
    expect(lastRunLine({ atMs: 5, taskId: 't', moved: 2, failed: 1 })).toEqual({
      key: 'watch:lastRunFailed',
      values: { count: 2, failed: 1 },
    });
    expect(lastRunLine({ atMs: 5, taskId: '', moved: 0, failed: 0, error: 'disk full' })).toEqual({
      key: 'watch:lastRunError',
      values: { error: 'disk full' },
    });
  });

  it('says how long ago in the largest whole unit', () => {
    const now = 10 * 86_400_000;
    const cases: [number, string, number | undefined][] = [
      [now + 5_000, 'watch:agoNow', undefined], // a clock ahead reads as now
      [now - 59_000, 'watch:agoNow', undefined],
      [now - 60_000, 'watch:agoMinutes', 1],
      [now - 59 * 60_000, 'watch:agoMinutes', 59],
      [now - 3_600_000, 'watch:agoHours', 1],
      [now - 47 * 3_600_000, 'watch:agoDays', 1],
    ];
    for (const [at, key, count] of cases) {
      const got = ago(at, now);
      expect(got.key, String(at)).toBe(key);
      expect(got.values?.count).toBe(count);
    }
  });

  it('checks a typed folder before sending it', () => {
    expect(pathProblem('   ')).toBe('watch:errEmpty');
    expect(pathProblem('Downloads')).toBe('watch:errRelative');
    expect(pathProblem('./Downloads')).toBe('watch:errRelative');
    // Taken byte for byte: a leading blank is not the folder at "/".
    expect(pathProblem(' /home/u/Downloads')).toBe('watch:errRelative');
    expect(pathProblem('/home/u/Photos ')).toBeNull();
    expect(pathProblem('~/Downloads')).toBeNull();
    expect(pathProblem('~')).toBeNull();
  });

  it('maps states to badges, unknown ones as not running', () => {
    expect(stateBadge('watching')).toEqual(['watch:stateWatching', 'success']);
    expect(stateBadge('error')).toEqual(['watch:stateError', 'danger']);
    expect(stateBadge('something-new')).toEqual(['watch:stateStopped', 'warning']);
  });

  it('names folders and replaces or appends watches by id', () => {
    expect(folderName('/home/u/Downloads/')).toBe('Downloads');
    expect(folderName('/')).toBe('/');
    const list: WatchListResult = { paused: false, settleSeconds: 5, watches: [watch('a'), watch('b')] };
    const replaced = withWatch(list, watch('a', { paused: true, state: 'paused' }));
    expect(replaced.watches.map((w) => [w.id, w.state])).toEqual([
      ['a', 'paused'],
      ['b', 'watching'],
    ]);
    expect(withWatch(list, watch('c')).watches.map((w) => w.id)).toEqual(['a', 'b', 'c']);
    expect(list.watches[0].paused).toBe(false); // the old list is not changed
  });
});
