import { describe, expect, it } from 'vitest';
import { methods } from '../../bindings';
import { callByName, useTransport } from './bridge';
import type { Target } from './transport';

describe('calls by name', () => {
  it('use the id of a listed method and the short name of one the table lacks', async () => {
    const sent: { target: Target; args: unknown[] }[] = [];
    useTransport({
      onEvent: () => {},
      emit: () => {},
      async call(target, args) {
        sent.push({ target, args });
        return 'ok';
      },
    });
    expect(await callByName('GetConfig')).toBe('ok');
    const missing = Object.prototype.hasOwnProperty.call(methods, 'NoSuchMethodYet');
    expect(missing).toBe(false);
    await callByName('NoSuchMethodYet', 1, 'a');
    expect(sent).toEqual([
      { target: { id: methods.GetConfig.id }, args: [] },
      { target: { name: 'app.App.NoSuchMethodYet' }, args: [1, 'a'] },
    ]);
  });
});
