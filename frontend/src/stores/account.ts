// The signed-in account as far as the main window needs it. The account
// methods may be missing from this build; the store then stays signed out.
import { create } from 'zustand';
import { callOptional } from '../lib/bridge/bridge';
import { errorCode, isSignInCode } from '../core/errors';

type Json = Record<string, unknown>;


interface AccountState {
  profile: Json | null;
  session: Json | null;
  error: string | null;
  loading: boolean;
  refresh(): Promise<void>;
}

export const useAccount = create<AccountState>()((set) => ({
  profile: null,
  session: null,
  error: null,
  loading: false,
  async refresh() {
    set({ loading: true });
    let session: Json | null = null;
    try {
      session = (await callOptional<Json>('GetSessionState', 'AUTH_UNAUTHORIZED')) ?? null;
    } catch {
      session = null;
    }
    try {
      const profile = await callOptional<Json>('GetProfile', 'AUTH_UNAUTHORIZED');
      set({ profile, session, error: null });
    } catch (err) {
      const code = errorCode(err);
      if (isSignInCode(code)) set({ profile: null, session: { ...(session ?? {}), loggedIn: false }, error: code });
      else set({ session, error: code });
    } finally {
      set({ loading: false });
    }
  },
}));

interface WalletState {
  summary: Json | null;
  refresh(): Promise<void>;
}

export const useWallet = create<WalletState>()((set) => ({
  summary: null,
  async refresh() {
    try {
      set({ summary: (await callOptional<Json>('GetWalletSummary', 'AUTH_UNAUTHORIZED')) ?? null });
    } catch {
      set({ summary: null });
    }
  },
}));
