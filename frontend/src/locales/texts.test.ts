import { describe, expect, it } from 'vitest';
import en from './en.json';
import zhCN from './zh-CN.json';

type Tree = { [k: string]: string | Tree };

function flatten(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix === '' ? `${k}:` : prefix.endsWith(':') ? `${prefix}${k}` : `${prefix}.${k}`;
    if (typeof v === 'string') out.set(key, v);
    else for (const [kk, vv] of flatten(v, key)) out.set(kk, vv);
  }
  return out;
}

const placeholders = (s: string) => [...s.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();

describe('interface texts', () => {
  const a = flatten(en as Tree);
  const b = flatten(zhCN as Tree);

  it('have the same keys and placeholders in both languages', () => {
    expect([...b.keys()].sort()).toEqual([...a.keys()].sort());
    for (const [key, text] of a) {
      expect(placeholders(b.get(key)!), key).toEqual(placeholders(text));
      expect(text.trim(), key).not.toBe('');
      expect(b.get(key)!.trim(), key).not.toBe('');
    }
  });

  it('carry the namespaces the interface uses', () => {
    for (const ns of ['menu', 'updater', 'common', 'errors', 'welcome', 'tidy', 'wallet', 'account', 'settings', 'tray', 'pet']) {
      expect(Object.keys(en), ns).toContain(ns);
    }
    expect(a.get('tidy:moveCount')).toBe('Move {{count}} files');
    expect(b.get('tidy:moveCount')).toBe('移动 {{count}} 个文件');
  });
});
