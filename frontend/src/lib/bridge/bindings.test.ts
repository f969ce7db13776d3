import { describe, expect, it } from 'vitest';
import { methods } from '../../bindings';

function fnv1a32(text: string): number {
  let h = 2166136261;
  for (const b of new TextEncoder().encode(text)) {
    h ^= b;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h;
}

describe('generated bindings', () => {
  it('address every method by the hash of its full name', () => {
    const entries = Object.entries(methods);
    expect(entries.length).toBeGreaterThan(10);
    for (const [name, m] of entries) expect(m.id, name).toBe(fnv1a32(`larkspur/internal/app.App.${name}`));
  });

  it('carry the methods the screens call', () => {
    for (const name of ['TidyScan', 'TidyExecute', 'TidyUndo', 'TidyListHistory', 'TidyListOperations', 'GetConfig', 'SaveConfig', 'OpenFolderDialog']) {
      expect(methods, name).toHaveProperty(name);
    }
    expect(methods.TidyScan.params).toHaveLength(2);
  });
});
