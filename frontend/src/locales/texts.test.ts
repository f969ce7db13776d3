import { beforeAll, describe, expect, it } from 'vitest';
import i18next from 'i18next';
import { initI18n } from '../lib/i18n/i18n';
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

// Names only: "{{count, number}}" is the placeholder count with a format.
const placeholders = (s: string) => [...s.matchAll(/\{\{\s*(\w+)\s*(?:,[^}]*)?\}\}/g)].map((m) => m[1]).sort();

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
    expect(a.get('tidy:moveCount_other')).toBe('Move {{count, number}} files');
    expect(b.get('tidy:moveCount_other')).toBe('移动 {{count, number}} 个文件');
  });

  // A text with a count has a form for each plural category, or English
  // reads "Move 1 files".
  it('count things in singular and plural forms', () => {
    for (const [key] of a) {
      const m = /^(.*)_(one|other)$/.exec(key);
      if (m) {
        expect(a.has(`${m[1]}_one`) && a.has(`${m[1]}_other`), key).toBe(true);
        continue;
      }
      expect(placeholders(a.get(key)!), key).not.toContain('count');
    }
  });

  describe('with counts', () => {
    beforeAll(async () => {
      await initI18n('en');
    });
    it.each([
      ['en', 'tidy:moveCount', 1, 'Move 1 file'],
      ['en', 'tidy:moveCount', 2, 'Move 2 files'],
      ['en', 'tidy:moveCount', 16154, 'Move 16,154 files'],
      ['en', 'tidy:moveCount', 0, 'Move 0 files'],
      ['en', 'tidy:undoneToast', 1, 'Moved 1 file back'],
      ['en', 'tidy:trashWarning', 1, '1 duplicate file goes to the system Trash; you can put it back from there.'],
      ['en', 'storage:scanFound', 1200, '1,200 large files found'],
      ['en', 'watch:lastRunFailed', 1, 'Last run: 1 file tidied, 2 failed'],
      ['zh-CN', 'tidy:moveCount', 1, '移动 1 个文件'],
      ['zh-CN', 'tidy:moveCount', 16154, '移动 16,154 个文件'],
    ])('%s %s with %d reads %s', async (lng, key, count, want) => {
      await i18next.changeLanguage(lng);
      expect((i18next.t as unknown as (k: string, o: object) => string)(key, { count, failed: 2 })).toBe(want);
    });
  });
});
