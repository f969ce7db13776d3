// Texts that reach the screens from outside the interface's own tables (the
// built-in rule packs, the rule parser's messages, the service's packages)
// shown in the interface's language.
import type { Translator } from './errors';

const CJK = /[\u2E80-\u2FDF\u3000-\u303F\u3040-\u30FF\u3100-\u31FF\u3400-\u4DBF\u4E00-\u9FFF\uF900-\uFAFF\uFF00-\uFFEF]/;

export function hasCJK(text: string): boolean {
  return CJK.test(text);
}

export interface PackLike {
  id: string;
  name?: string;
  description?: string;
  builtIn?: boolean;
}

// A built-in pack's own name and description are the shipped Chinese texts;
// while they are unchanged the interface shows its own translation, keyed by
// the pack's id. A pack the user renamed keeps the user's words.
export function packText(pack: PackLike, field: 'name' | 'description', tr: Translator, shipped: (key: string) => string | undefined): string {
  const own = (pack[field] ?? '').trim();
  const key = `packs:builtin.${pack.id}.${field}`;
  if (pack.builtIn && tr.exists(key) && (own === '' || own === shipped(key))) return tr.t(key);
  if (field === 'name' && own === '') return pack.id;
  return own;
}

// The rule parser counts rules from 0 and writes a few phrases in Chinese;
// the user reads rules counted from 1, in the interface's language.
const PHRASES: readonly [RegExp, string, string][] = [
  [/\s*\(MVP 仅 move\)/, ' ', 'packs:parse.onlyMove'],
  [/action 必须且只能设置 folder_key 或 target 之一（互斥）/, '', 'packs:parse.folderOrTarget'],
  [/folder_key ("[^"]*") 不存在于本 pack 的 \[folders\]/, '', 'packs:parse.unknownFolder'],
];

export function ruleErrorText(message: string, tr: Translator): string {
  let out = message.replace(/\brule #(\d+)/g, (_m, n: string) => tr.t('packs:parse.ruleNumber', { n: Number(n) + 1 }));
  for (const [re, lead, key] of PHRASES) {
    out = out.replace(re, (...args: unknown[]) => lead + tr.t(key, { key: typeof args[1] === 'string' ? args[1] : '' }));
  }
  return out;
}

export interface ProductLike {
  productCode?: string;
  name?: string;
  price?: number;
}

// The service names its packages in Chinese; "credit_N" packages have a
// translated name, any other keeps the service's name (or its code when that
// name is not in the interface's language).
export function productName(p: ProductLike, tr: Translator, chinese: boolean): string {
  const name = (p.name ?? '').trim();
  const m = /^credit_(\d+)$/.exec(p.productCode ?? '');
  if (m) return tr.t('wallet:creditPackage', { amount: m[1] });
  if (name !== '' && (chinese || !hasCJK(name))) return name;
  return p.productCode ?? name;
}

// The AI run's log lines come from the native side with the key of their
// text in the interface's AI log table and the values it names; a line
// without a key the interface knows keeps the native wording.
export interface AILogLineLike {
  message: string;
  key?: string;
  params?: Record<string, unknown>;
}

export function aiLogText(line: AILogLineLike, tr: Translator): string {
  const key = line.key ?? '';
  if (!/^\w+$/.test(key)) return line.message;
  const full = `tidy:aiLog.${key}`;
  const plural = typeof line.params?.count === 'number';
  if (!tr.exists(full) && !(plural && tr.exists(`${full}_other`))) return line.message;
  return tr.t(full, line.params ?? {});
}
