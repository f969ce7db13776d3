import { beforeAll, describe, expect, it } from 'vitest';
import i18next from 'i18next';
import { initI18n, translator } from '../lib/i18n/i18n';
import { aiLogText, hasCJK, packText, productName, ruleErrorText } from './localize';
import { starterPack } from '../features/rules/starter';
import zhCN from '../locales/zh-CN.json';

beforeAll(async () => {
  await initI18n('en');
});

const shipped = (key: string) => {
  const [, path] = key.split(':');
  let node: unknown = zhCN.packs;
  for (const part of path.split('.')) node = (node as Record<string, unknown> | undefined)?.[part];
  return typeof node === 'string' ? node : undefined;
};

describe('outside texts in English', () => {
  it.each([
    ['a shipped built-in pack', { id: 'general', name: '通用整理', description: '按文件类型分门别类的基础规则', builtIn: true }, 'General', 'Basic rules that sort files by type'],
    ['a built-in pack the user renamed', { id: 'general', name: 'Mine', description: 'my words', builtIn: true }, 'Mine', 'my words'],
    ['a custom pack with the same id', { id: 'general', name: '通用整理', description: '', builtIn: false }, '通用整理', ''],
    ['a nameless pack', { id: 'x', name: '', builtIn: false }, 'x', ''],
  ])('%s', (_label, pack, name, description) => {
    expect(packText(pack, 'name', translator, shipped)).toBe(name);
    expect(packText(pack, 'description', translator, shipped)).toBe(description);
  });

  it('every shipped pack of the table has an English name and description', () => {
    for (const id of Object.keys(zhCN.packs.builtin)) {
      const zh = zhCN.packs.builtin[id as keyof typeof zhCN.packs.builtin];
      const pack = { id, name: zh.name, description: zh.description, builtIn: true };
      expect(hasCJK(packText(pack, 'name', translator, shipped)), id).toBe(false);
      expect(hasCJK(packText(pack, 'description', translator, shipped)), id).toBe(false);
    }
  });

  it.each([
    ['pack "p" rule #1 "r": unsupported action.type "copy" (MVP 仅 move)', 'pack "p" rule 2 "r": unsupported action.type "copy" (only the action type "move" is supported)'],
    ['pack "p" rule #0 "r": action 必须且只能设置 folder_key 或 target 之一（互斥）', 'pack "p" rule 1 "r": the action must set exactly one of folder_key or target'],
    ['pack "p" rule #2 "r": folder_key "nope" 不存在于本 pack 的 [folders]', 'pack "p" rule 3 "r": folder_key "nope" is not listed in this pack\'s [folders]'],
    ['invalid TOML: line 3, column 1: oops', 'invalid TOML: line 3, column 1: oops'],
  ])('rule error %s', (message, want) => {
    expect(ruleErrorText(message, translator)).toBe(want);
  });

  it.each([
    ['正在智能整理：12 个文件…', 'Sorting 12 files with AI…'],
    ['将 a.pdf 归入 Docs/Work', 'a.pdf goes into Docs/Work'],
    ['将 a.pdf 归入根目录', 'a.pdf goes to the top folder'],
    ['将 b.pdf 标为 a.pdf 的重复', 'b.pdf is a duplicate of a.pdf'],
    ['扫描完成：共 9 个文件，规则已匹配 4 项，剩余 5 个文件待 AI 建议', 'Scan done: 9 files, 4 matched by rules, 5 left for AI'],
    ['AI 建议失败，已回退规则与本地成组', 'AI suggestions failed; rules and local grouping are used instead'],
    ['AI 建议完成：共 3 项', 'AI suggestions done: 3 in all'],
  ])('AI log %s', (message, want) => {
    expect(aiLogText(message, translator, false)).toBe(want);
    expect(aiLogText(message, translator, true)).toBe(message);
  });

  it.each([
    [{ productCode: 'credit_10', name: '10 元额度' }, false, '¥10 of credit'],
    [{ productCode: 'credit_10', name: '10 元额度' }, true, '10 元额度'],
    [{ productCode: 'pro_month', name: '专业版' }, false, 'pro_month'],
    [{ productCode: 'pro_month', name: 'Pro' }, false, 'Pro'],
  ])('package %o (Chinese: %s) is named %s', async (p, chinese, want) => {
    await i18next.changeLanguage(chinese ? 'zh-CN' : 'en');
    expect(productName(p, translator, chinese)).toBe(want);
    await i18next.changeLanguage('en');
  });

  it('the new-pack starter is written in the interface language', async () => {
    expect(hasCJK(starterPack(translator))).toBe(false);
    await i18next.changeLanguage('zh-CN');
    expect(starterPack(translator)).toContain('name = "我的规则"');
    await i18next.changeLanguage('en');
  });
});
