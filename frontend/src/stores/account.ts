// The signed-in account and its wallet. The account methods may be missing
// from this build; the stores then stay signed out.
import { create } from 'zustand';
import { callOptional } from '../lib/bridge/bridge';
import { errorCode, isSignInCode } from '../core/errors';
import { ACCOUNT_HISTORY_KEY, parseEmails, rememberEmail, type LedgerItem } from '../core/account';

type Json = Record<string, unknown>;

export interface Profile {
  id?: number;
  username?: string;
  phone?: string;
  email?: string;
  oauthProvider?: string;
  isAdmin?: boolean;
}

export interface SessionState {
  loggedIn?: boolean;
  hasApiKey?: boolean;
  userId?: number;
  expiresAt?: number;
}

export interface WalletSummary {
  balance?: number;
  frozenBalance?: number;
  currency?: string;
}

export interface ApiKeyItem {
  id: number;
  keyName?: string;
  keyPrefix?: string;
  status?: number;
  lastUsedAt?: number;
  createdAt?: number;
}

const fail = 'AUTH_SESSION_EXPIRED';
const callAccount = <R>(name: string, ...args: unknown[]) => callOptional<R>(name, fail, ...args);

// The remembered sign-in addresses (local storage, newest first).
export function readAccountHistory(): string[] {
  try {
    return parseEmails(localStorage.getItem(ACCOUNT_HISTORY_KEY));
  } catch {
    return [];
  }
}

function writeAccountHistory(list: string[]) {
  try {
    if (list.length === 0) localStorage.removeItem(ACCOUNT_HISTORY_KEY);
    else localStorage.setItem(ACCOUNT_HISTORY_KEY, JSON.stringify(list));
  } catch {
    // Storage may be unavailable; nothing is remembered then.
  }
}

export function rememberAccount(email: string): string[] {
  const list = rememberEmail(readAccountHistory(), email);
  writeAccountHistory(list);
  return list;
}

export function clearAccountHistory() {
  writeAccountHistory([]);
}

interface AccountState {
  profile: Profile | null;
  session: SessionState | null;
  error: string | null;
  loading: boolean;
  refresh(): Promise<void>;
  signIn(email: string, password: string): Promise<void>;
  signInGoogle(): Promise<void>;
  register(email: string, password: string, code: string): Promise<void>;
  sendCode(email: string): Promise<void>;
  signOut(): Promise<void>;
}

export const useAccount = create<AccountState>()((set, get) => ({
  profile: null,
  session: null,
  error: null,
  loading: false,
  async refresh() {
    set({ loading: true });
    let session: SessionState | null = null;
    try {
      session = (await callAccount<Json>('GetSessionState')) ?? null;
    } catch {
      session = null;
    }
    try {
      const profile = await callAccount<Profile>('GetProfile');
      set({ profile: profile ?? null, session, error: null });
    } catch (err) {
      const code = errorCode(err);
      if (isSignInCode(code)) set({ profile: null, session: { ...(session ?? {}), loggedIn: false }, error: code });
      else set({ session, error: code });
    } finally {
      set({ loading: false });
    }
  },
  // The sign-in calls reject with the service's failure; the form shows it.
  async signIn(email, password) {
    await callAccount('EmailLogin', email, password);
    await get().refresh();
  },
  async signInGoogle() {
    await callAccount('StartGoogleLogin');
    await get().refresh();
  },
  async register(email, password, code) {
    await callAccount('RegisterEmail', email, password, code);
    await get().refresh();
  },
  async sendCode(email) {
    await callAccount('SendEmailCode', email);
  },
  async signOut() {
    try {
      await callAccount('Logout');
    } catch {
      // Signed out locally either way.
    }
    set({ profile: null, session: null, error: null });
    await get().refresh();
  },
}));

export const LEDGER_PAGE_SIZE = 15;

interface WalletState {
  summary: WalletSummary | null;
  ledger: LedgerItem[];
  ledgerTotal: number;
  ledgerPage: number;
  ledgerLoading: boolean;
  apiKeys: ApiKeyItem[];
  keysLoading: boolean;
  refresh(): Promise<void>;
  loadLedger(page: number): Promise<void>;
  refreshApiKeys(): Promise<void>;
  createKey(name: string): Promise<string | null>;
  deleteKey(id: number): Promise<void>;
}

export const useWallet = create<WalletState>()((set, get) => ({
  summary: null,
  ledger: [],
  ledgerTotal: 0,
  ledgerPage: 1,
  ledgerLoading: false,
  apiKeys: [],
  keysLoading: false,
  async refresh() {
    try {
      set({ summary: (await callAccount<WalletSummary>('GetWalletSummary')) ?? null });
    } catch {
      set({ summary: null });
    }
    await get().loadLedger(1);
  },
  async loadLedger(page) {
    set({ ledgerLoading: true, ledgerPage: page });
    let list: LedgerItem[] = [];
    let total = 0;
    try {
      const res = await callAccount<{ list?: LedgerItem[] | null; total?: number }>('GetWalletLedger', page, LEDGER_PAGE_SIZE);
      list = Array.isArray(res?.list) ? res.list : [];
      total = typeof res?.total === 'number' ? res.total : list.length;
    } catch {
      list = [];
      total = 0;
    }
    if (get().ledgerPage === page) set({ ledger: list, ledgerTotal: total, ledgerLoading: false });
  },
  async refreshApiKeys() {
    set({ keysLoading: true });
    try {
      const keys = await callAccount<ApiKeyItem[] | null>('GetApiKeys');
      set({ apiKeys: Array.isArray(keys) ? keys : [] });
    } catch {
      set({ apiKeys: [] });
    } finally {
      set({ keysLoading: false });
    }
  },
  // The new key itself is never kept or shown; only whether one came back.
  async createKey(name) {
    let key: string | null = null;
    try {
      const got = await callAccount<string>('CreateApiKey', name);
      key = typeof got === 'string' && got !== '' ? got : null;
    } catch {
      key = null;
    }
    if (key) await get().refreshApiKeys();
    return key;
  },
  async deleteKey(id) {
    try {
      await callAccount('DeleteApiKey', id);
    } catch {
      // The list is reloaded and shows what the service holds.
    }
    await get().refreshApiKeys();
  },
}));
