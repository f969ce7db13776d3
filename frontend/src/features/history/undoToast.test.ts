import { beforeAll, describe, expect, it } from 'vitest';
import { initI18n, translator } from '../../lib/i18n/i18n';
import { undoToast } from './undoToast';

beforeAll(async () => {
  await initI18n('en');
});

const r = (reverted: number, failed: number, error?: string) => ({ taskId: 't', reverted, failed, remaining: 0, ...(error ? { error } : {}) });

describe('undo feedback', () => {
  it.each([
    ['all back', r(339, 0), 'info', 'Moved 339 files back', undefined],
    ['some left', r(336, 3), 'error', 'Moved 336 files back; 3 could not be moved back', /^3 files were moved, renamed or deleted/],
    ['none back', r(0, 4), 'error', 'Undo failed', /^4 files were moved/],
    ['the call failed', r(0, 0, 'Unexpected error (task not found).'), 'error', 'Undo failed', /^Unexpected error \(task not found\)\.$/],
    ['no answer', null, 'error', 'Undo failed', /^No file was moved back\.$/],
  ])('%s', (_label, result, kind, title, body) => {
    const toast = undoToast(result, translator.t);
    expect(toast.kind).toBe(kind);
    expect(toast.title).toBe(title);
    if (body) expect(toast.body).toMatch(body);
    else expect(toast.body).toBeUndefined();
  });
});
