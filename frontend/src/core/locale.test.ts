import { describe, expect, it } from 'vitest';
import { acceptInset, historyBadge, logLevel, normalizeLanguage, percent } from './locale';
import { routeOf } from '../app/routes';

describe('window rules', () => {
  it.each([
    ['zh-TW', 'zh-CN'],
    ['ZH-hk', 'zh-CN'],
    ['zh-CN', 'zh-CN'],
    ['en', 'en'],
    ['en-US', 'en'],
    ['fr', 'en'],
    ['', 'en'],
  ])('language %s shows %s', (value, want) => {
    expect(normalizeLanguage(value)).toBe(want);
  });

  it.each([
    [30, undefined],
    [250, 200],
    [0, 0],
    [56, 56],
    [-1, undefined],
    [Number.NaN, undefined],
    [Number.POSITIVE_INFINITY, undefined],
    ['80', undefined],
  ])('inset %s gives %s', (value, want) => {
    expect(acceptInset(value)).toBe(want);
  });

  it.each([
    ['', '/tidy'],
    ['#/history', '/history'],
    ['#/nowhere', '/tidy'],
    ['#token=abc', '/tidy'],
    ['#/pet', '/pet'],
  ])('route %s is %s', (hash, want) => {
    expect(routeOf(hash)).toBe(want);
  });

  it('ranks history badges and log levels', () => {
    expect(historyBadge('undone', 'failed')).toBe('undone');
    expect(historyBadge('undo_failed', 'done')).toBe('undoFailed');
    expect(historyBadge('not_undone', 'partial')).toBe('partial');
    expect(historyBadge('not_undone', 'pending')).toBe('done');
    expect(logLevel('running')).toBe('running');
    expect(logLevel('debug')).toBe('info');
    expect(percent(1, 3)).toBe(33);
    expect(percent(5, 0)).toBe(0);
  });
});
