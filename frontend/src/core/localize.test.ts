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

  // The native side's wording (here Chinese, as a session whose system
  // language differs from the interface's sends it) gives way to the key.
  it.each([
    [{ message: '正在智能整理：12 个文件…', key: 'working', params: { count: 12 } }, 'AI is sorting 12 files…'],
    [{ message: '正在智能整理：1 个文件…', key: 'working', params: { count: 1 } }, 'AI is sorting 1 file…'],
    [{ message: '将 a.pdf 归入 Docs/Work', key: 'opTo', params: { name: 'a.pdf', folder: 'Docs/Work' } }, 'a.pdf goes into Docs/Work'],
    [{ message: '将 a.pdf 归入根目录', key: 'opToRoot', params: { name: 'a.pdf' } }, 'a.pdf goes to the top folder'],
    [{ message: '将 b.pdf 标为 a.pdf 的重复', key: 'opDuplicateOf', params: { name: 'b.pdf', of: 'a.pdf' } }, 'b.pdf is a duplicate of a.pdf'],
    [{ message: 'x', key: 'scanned', params: { files: '9', matched: '4', left: '5' } }, 'Scan done. Files: 9; matched by rules: 4; left for AI: 5'],
    [{ message: '将 {{name}} 归入 x', key: 'opTo', params: { name: '{{folder}}', folder: 'x' } }, '{{folder}} goes into x'],
    [{ message: 'AI 建议完成：共 3 项', key: 'finished', params: { count: 3 } }, 'AI suggestions done: 3 in all'],
    // Unknown or missing keys keep the native text.
    [{ message: 'A line from a newer build', key: 'newLine', params: {} }, 'A line from a newer build'],
    [{ message: 'No key at all' }, 'No key at all'],
    [{ message: 'odd key', key: '../errors:uiCrash' }, 'odd key'],
  ])('AI log line %o reads %s', async (line, want) => {
    await i18next.changeLanguage('en');
    expect(aiLogText(line, translator)).toBe(want);
  });

  it('shows AI log lines in Chinese for a Chinese interface', async () => {
    await i18next.changeLanguage('zh-CN');
    expect(aiLogText({ message: 'Move a.pdf to Docs', key: 'opTo', params: { name: 'a.pdf', folder: 'Docs' } }, translator)).toBe('将 a.pdf 归入 Docs');
    await i18next.changeLanguage('en');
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
