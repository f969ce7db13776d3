// Turning a rejected call into an error code and the text shown for it.

export const NETWORK_CODES = new Set([
  'NETWORK_UNREACHABLE',
  'NETWORK_TIMEOUT',
  'NETWORK_DNS',
  'NETWORK_ERROR',
]);
export const SIGN_IN_CODES = new Set(['AUTH_SESSION_EXPIRED', 'AUTH_UNAUTHORIZED']);

function trimmed(v: unknown): string {
  return typeof v === 'string' ? v.trim() : '';
}

// The code of a parsed JSON error: its own `code`, else one found by
// descending into `cause`, else its `message`.
function codeOf(value: unknown): string {
  const seen = new Set<unknown>();
  let node: unknown = value;
  while (node !== null && typeof node === 'object' && !seen.has(node)) {
    seen.add(node);
    const code = trimmed((node as Record<string, unknown>).code);
    if (code !== '') return code;
    node = (node as Record<string, unknown>).cause;
  }
  if (value !== null && typeof value === 'object') return trimmed((value as Record<string, unknown>).message);
  return '';
}

// The rejection's text: a string, or an error's message.
export function rejectionText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason !== null && typeof reason === 'object') {
    const msg = (reason as Record<string, unknown>).message;
    if (typeof msg === 'string') return msg;
  }
  return reason === undefined || reason === null ? '' : String(reason);
}

export function errorCode(reason: unknown): string {
  const text = rejectionText(reason).trim();
  if (text.startsWith('{') || text.startsWith('[')) {
    try {
      return codeOf(JSON.parse(text));
    } catch {
      return text;
    }
  }
  return text;
}

export interface Translator {
  exists(key: string): boolean;
  t(key: string, options?: Record<string, unknown>): string;
}

// The text for a code: its "errors:" translation when there is one, else
// "Unexpected error ({{code}})." with the code ("—" when there is none).
export function errorTextForCode(code: string, tr: Translator): string {
  // Codes are upper-case words; a free-form message never names a key.
  if (code !== '' && /^[A-Z][A-Z0-9_]*$/.test(code) && tr.exists(`errors:${code}`)) {
    return tr.t(`errors:${code}`);
  }
  return tr.t('errors:unknown', { code: code === '' ? '—' : code });
}

export function errorText(reason: unknown, tr: Translator): string {
  return errorTextForCode(errorCode(reason), tr);
}

export function isNetworkCode(code: string): boolean {
  return NETWORK_CODES.has(code);
}

export function isSignInCode(code: string): boolean {
  return SIGN_IN_CODES.has(code);
}
