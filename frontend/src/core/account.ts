// Pure rules of the account, wallet and settings screens.
import type { Translator } from './errors';

export const ACCOUNT_HISTORY_KEY = 'larkspur.accountHistory';
export const ACCOUNT_HISTORY_MAX = 5;

// Puts an e-mail address at the front of the remembered list: trimmed and
// lower-cased, without repeats, at most five, newest first.
export function rememberEmail(list: readonly string[], email: string): string[] {
  const e = email.trim().toLowerCase();
  const rest = cleanEmails(list).filter((x) => x !== e);
  return (e === '' ? rest : [e, ...rest]).slice(0, ACCOUNT_HISTORY_MAX);
}

// The stored list as it may be read back: anything that is not a list of
// strings counts as empty.
export function cleanEmails(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const out: string[] = [];
  for (const v of value) {
    if (typeof v !== 'string') continue;
    const e = v.trim().toLowerCase();
    if (e !== '' && !out.includes(e)) out.push(e);
  }
  return out.slice(0, ACCOUNT_HISTORY_MAX);
}

export function parseEmails(text: string | null): string[] {
  if (!text) return [];
  try {
    return cleanEmails(JSON.parse(text));
  } catch {
    return [];
  }
}

export type PagerItem = number | '...';

// The page buttons: all pages when there are at most seven; otherwise the
// first, the last and the current one with its neighbours, "..." for gaps.
export function pagerItems(page: number, pages: number): PagerItem[] {
  if (pages <= 0) return [];
  const cur = Math.min(Math.max(1, page), pages);
  if (pages <= 7) return Array.from({ length: pages }, (_, i) => i + 1);
  const keep = new Set([1, pages, cur - 1, cur, cur + 1].filter((p) => p >= 1 && p <= pages));
  const sorted = [...keep].sort((a, b) => a - b);
  const out: PagerItem[] = [];
  let prev = 0;
  for (const p of sorted) {
    if (p - prev > 1) out.push('...');
    out.push(p);
    prev = p;
  }
  return out;
}

const BRANDED: Record<string, string> = {
  'lark-brisk': 'Lark Brisk',
  'lark-clear': 'Lark Clear',
  'lark-sage': 'Lark Sage',
  'lark-prime': 'Lark Prime',
};

// The name a ledger line shows for a model key.
export function modelDisplayName(key: string): string {
  const k = key.trim();
  if (Object.prototype.hasOwnProperty.call(BRANDED, k)) return BRANDED[k];
  if (k.startsWith('lark-')) return k;
  return 'Lark AI';
}

export interface LedgerItem {
  id: number;
  bizType?: string;
  direction?: string;
  amount?: number;
  balanceAfter?: number;
  currency?: string;
  remark?: string;
  createdAt?: number;
}

// A ledger line's description: the remark, else the business type; a value
// that names a model ("model:KEY") shows the model's display name.
export function ledgerDescription(item: Pick<LedgerItem, 'remark' | 'bizType'>): string {
  const remark = typeof item.remark === 'string' ? item.remark.trim() : '';
  const value = remark !== '' ? remark : typeof item.bizType === 'string' ? item.bizType.trim() : '';
  if (value.startsWith('model:')) return modelDisplayName(value.slice('model:'.length));
  return value;
}

export function isCredit(item: Pick<LedgerItem, 'direction'>): boolean {
  return item.direction === 'credit';
}

// "+1.50" or "-0.0125": four decimals for a magnitude below 1 that is not
// 0, else two; the sign follows the direction.
export function ledgerAmount(item: Pick<LedgerItem, 'direction' | 'amount'>): string {
  const n = Math.abs(Number(item.amount) || 0);
  const digits = n !== 0 && n < 1 ? 4 : 2;
  return `${isCredit(item) ? '+' : '-'}${n.toFixed(digits)}`;
}

// A balance with at most two decimals ("--" when unknown).
export function formatBalance(value: unknown, exact = false): string {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '--';
  if (exact) return value.toFixed(2);
  return String(Math.round(value * 100) / 100);
}

export const PAY_METHODS = ['alipay_page', 'wechat_native'] as const;

// A payment method's name, in the interface's language when a translator is given.
export function payMethodLabel(method: string, tr?: Translator): string {
  if (method === 'wechat_native') return tr ? tr.t('wallet:payWechat') : '微信支付';
  if (method === 'alipay_page' || method === 'alipay_qr') return tr ? tr.t('wallet:payAlipay') : '支付宝';
  return method;
}

export function isPaid(status: { paymentStatus?: string; orderStatus?: string } | null | undefined): boolean {
  return status?.paymentStatus === 'paid' || status?.orderStatus === 'paid';
}

// Only web addresses are opened in the browser.
export function isWebAddress(url: unknown): url is string {
  if (typeof url !== 'string') return false;
  try {
    const u = new URL(url);
    return u.protocol === 'https:' || u.protocol === 'http:';
  } catch {
    return false;
  }
}

// The initial letter of a profile's circle.
export function initialOf(name: string): string {
  const c = [...name.trim()][0];
  return c ? c.toUpperCase() : '?';
}

export interface ModelItem {
  modelKey: string;
  displayName?: string;
}

export interface ModelOption {
  value: string;
  label: string;
}

export const DEFAULT_MODEL = 'lark-brisk';

// The model picker: the catalogue's models (label: display name or key),
// the current value ("lark-brisk" when none is set) added when the
// catalogue lacks it, labelled by itself when it is a "lark-" key.
export function modelOptions(
  models: readonly ModelItem[],
  tidyModel: string | undefined,
  otherLabel = '当前配置',
): { value: string; options: ModelOption[] } {
  const value = tidyModel && tidyModel.trim() !== '' ? tidyModel : DEFAULT_MODEL;
  const options: ModelOption[] = [];
  for (const m of models) {
    const key = typeof m.modelKey === 'string' ? m.modelKey.trim() : '';
    if (key === '' || options.some((o) => o.value === key)) continue;
    const name = typeof m.displayName === 'string' ? m.displayName.trim() : '';
    options.push({ value: key, label: name !== '' ? name : key });
  }
  if (!options.some((o) => o.value === value)) {
    options.unshift({ value, label: value.startsWith('lark-') ? value : otherLabel });
  }
  return { value, options };
}

// The line a pack's parse message names ("... line 7, column 3: ..."), or
// null when it names none.
export function errorLine(message: string): number | null {
  const m = /\bline (\d+)/.exec(message);
  if (!m) return null;
  const n = Number(m[1]);
  return n >= 1 ? n : null;
}
