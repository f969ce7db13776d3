import { lazy, Suspense, useEffect, useState } from 'react';
import { ArrowDownLeft, ArrowUpRight, CloudOff, KeyRound, LogOut, Plus, RefreshCw, Trash2, Wallet } from 'lucide-react';
import { useTexts } from '../texts';
import { isNetworkCode } from '../../core/errors';
import { formatBalance, initialOf, isCredit, ledgerAmount, ledgerDescription, pagerItems } from '../../core/account';
import { LEDGER_PAGE_SIZE, useAccount, useWallet, type Profile } from '../../stores/account';
import { useUI } from '../../stores/ui';
import { Tabs } from '../../ui/Controls';
import { TitleActions } from '../../ui/TitleActions';
import { SignInForm } from './SignInForm';
import './account.css';

const RechargeDialog = lazy(() => import('./RechargeDialog'));

type Tab = 'subscription' | 'usage' | 'api';

function when(seconds: number | undefined, lang: string): string {
  if (!seconds) return '—';
  return new Date(seconds * 1000).toLocaleString(lang, { dateStyle: 'medium', timeStyle: 'short' });
}

function WalletCard() {
  const { t } = useTexts();
  const summary = useWallet((s) => s.summary);
  const [open, setOpen] = useState(false);
  const frozen = summary?.frozenBalance;
  return (
    <div className="card walletcard">
      <div className="wc-icon" aria-hidden>
        <Wallet size={22} strokeWidth={1.75} />
      </div>
      <div className="wc-main">
        <div className="dim wc-label">{t('wallet:availablePoints')}</div>
        <div className="num wc-balance">{formatBalance(summary?.balance)}</div>
        {typeof frozen === 'number' && frozen !== 0 && (
          <div className="dim num wc-frozen">
            {t('wallet:frozen')} {formatBalance(frozen)}
          </div>
        )}
      </div>
      <button type="button" className="btn primary" onClick={() => setOpen(true)}>
        <Plus size={16} aria-hidden /> {t('wallet:purchasePoints')}
      </button>
      {open && (
        <Suspense fallback={null}>
          <RechargeDialog open={open} onClose={() => setOpen(false)} />
        </Suspense>
      )}
    </div>
  );
}

function ProfileCard({ profile }: { profile: Profile }) {
  const { t } = useTexts();
  const [busy, setBusy] = useState(false);
  const name = profile.username || profile.email || profile.phone || '';
  const sub = [profile.email, profile.phone].filter((v) => typeof v === 'string' && v !== '').join(' · ');
  const signOut = async () => {
    setBusy(true);
    await useAccount.getState().signOut();
    await useWallet.getState().refresh();
    setBusy(false);
  };
  return (
    <div className="card profilecard">
      <div className="avatar" aria-hidden>
        {initialOf(name)}
      </div>
      <div className="pc-main">
        <div className="pc-name">{name}</div>
        {sub && <div className="dim pc-sub">{sub}</div>}
      </div>
      <button type="button" className="btn" disabled={busy} onClick={() => void signOut()}>
        <LogOut size={16} aria-hidden /> {t('account:signOut')}
      </button>
    </div>
  );
}

function Offline() {
  const { t } = useTexts();
  return (
    <div className="card offline" role="status">
      <CloudOff size={22} strokeWidth={1.75} aria-hidden className="dim" />
      <div>
        <div className="pc-name">{t('accountPage:offline')}</div>
        <div className="dim">{t('accountPage:offlineDesc')}</div>
      </div>
      <button type="button" className="btn" onClick={() => void useAccount.getState().refresh()}>
        <RefreshCw size={16} aria-hidden /> {t('common:retry')}
      </button>
    </div>
  );
}

function SubscriptionTab() {
  const profile = useAccount((s) => s.profile);
  const session = useAccount((s) => s.session);
  const error = useAccount((s) => s.error);
  let below;
  if (profile) below = <ProfileCard profile={profile} />;
  else if (session?.loggedIn === true || (error !== null && isNetworkCode(error))) below = <Offline />;
  // Signed out there is no wallet to show: the sign-in form leads.
  else return <SignInForm />;
  return (
    <>
      <WalletCard />
      {below}
    </>
  );
}

function Pager({ page, pages, onPage }: { page: number; pages: number; onPage(p: number): void }) {
  const { t } = useTexts();
  if (pages <= 1) return null;
  return (
    <nav className="pager" aria-label={t('accountPage:pages')}>
      {pagerItems(page, pages).map((p, i) =>
        p === '...' ? (
          <span key={`gap${i}`} className="dim gap" aria-hidden>
            ...
          </span>
        ) : (
          <button
            key={p}
            type="button"
            className={`btn pagebtn${p === page ? ' primary' : ''}`}
            aria-current={p === page ? 'page' : undefined}
            aria-label={t('accountPage:page', { page: p })}
            onClick={() => onPage(p)}
          >
            {p}
          </button>
        ),
      )}
    </nav>
  );
}

function UsageTab() {
  const { t, i18n } = useTexts();
  const ledger = useWallet((s) => s.ledger);
  const total = useWallet((s) => s.ledgerTotal);
  const page = useWallet((s) => s.ledgerPage);
  const loading = useWallet((s) => s.ledgerLoading);
  const profile = useAccount((s) => s.profile);
  const pages = Math.max(1, Math.ceil(total / LEDGER_PAGE_SIZE));
  if (ledger.length === 0) {
    return (
      <div className="card state" style={{ height: 'auto', minHeight: 200 }}>
        <p className="dim" style={{ margin: 0 }}>
          {loading ? t('wallet:ledgerLoading') : profile ? t('wallet:ledgerEmpty') : t('accountPage:signInForUsage')}
        </p>
      </div>
    );
  }
  return (
    <div>
      <div className="card ledger-wrap">
        <table className="ledger" aria-busy={loading}>
          <caption className="sr-only">{t('wallet:ledger')}</caption>
          <tbody>
            {ledger.map((item) => {
              const credit = isCredit(item);
              return (
                <tr key={item.id}>
                  <td className={`lg-icon ${credit ? 'credit' : 'debit'}`}>
                    {credit ? (
                      <ArrowDownLeft size={16} aria-label={t('accountPage:credit')} role="img" />
                    ) : (
                      <ArrowUpRight size={16} aria-label={t('accountPage:debit')} role="img" />
                    )}
                  </td>
                  <td className="lg-desc">
                    <div className="lg-name">{ledgerDescription(item)}</div>
                    <div className="dim lg-time num">{when(item.createdAt, i18n.language)}</div>
                  </td>
                  <td className={`num lg-amount ${credit ? 'credit' : ''}`}>{ledgerAmount(item)}</td>
                  <td className="num dim lg-after">{t('accountPage:balanceAfter', { value: formatBalance(item.balanceAfter, true) })}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
      <div className="ledger-foot">
        <span className="dim num">{t('wallet:totalCount', { count: total })}</span>
        <Pager page={page} pages={pages} onPage={(p) => void useWallet.getState().loadLedger(p)} />
      </div>
    </div>
  );
}

function ApiTab() {
  const { t, i18n } = useTexts();
  const profile = useAccount((s) => s.profile);
  const keys = useWallet((s) => s.apiKeys);
  const loading = useWallet((s) => s.keysLoading);
  const toast = useUI((s) => s.toast);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (profile) void useWallet.getState().refreshApiKeys();
  }, [profile]);
  if (!profile) {
    return (
      <div className="card state" style={{ height: 'auto', minHeight: 200 }}>
        <div style={{ display: 'grid', gap: 12, justifyItems: 'center' }}>
          <KeyRound size={28} strokeWidth={1.5} className="dim" aria-hidden />
          <p className="dim" style={{ margin: 0 }}>{t('accountPage:signInForKeys')}</p>
        </div>
      </div>
    );
  }
  const generate = async () => {
    setBusy(true);
    const key = await useWallet.getState().createKey('Larkspur');
    setBusy(false);
    toast(key ? { kind: 'info', title: t('wallet:keyGenerated') } : { kind: 'error', title: t('wallet:keyCreateFailed') });
  };
  return (
    <div>
      <div className="keys-head">
        <div>
          <h2>{t('wallet:apiKeys')}</h2>
          <p className="dim">{t('wallet:apiKeyDesc')}</p>
        </div>
        <button type="button" className="btn primary" disabled={busy} onClick={() => void generate()}>
          <Plus size={16} aria-hidden /> {t('wallet:generateKey')}
        </button>
      </div>
      {keys.length === 0 ? (
        <div className="card state" style={{ height: 'auto', minHeight: 140 }}>
          <p className="dim" style={{ margin: 0 }}>{loading ? t('common:loading') : t('wallet:noApiKeys')}</p>
        </div>
      ) : (
        <ul className="card list keys" aria-label={t('wallet:apiKeys')}>
          {keys.map((k) => (
            <li key={k.id} className="item key">
              <KeyRound size={18} strokeWidth={1.75} aria-hidden className="dim" />
              <div className="key-main">
                <div className="key-name">{k.keyName || '—'}</div>
                <div className="dim key-sub">
                  <code className="num">{`${k.keyPrefix ?? ''}****`}</code>
                  {k.createdAt ? <span>{t('accountPage:keyCreated', { date: when(k.createdAt, i18n.language) })}</span> : null}
                  {k.lastUsedAt ? <span>{t('accountPage:lastUsed', { date: when(k.lastUsedAt, i18n.language) })}</span> : null}
                </div>
              </div>
              <button
                type="button"
                className="btn flat danger-text"
                aria-label={t('accountPage:deleteKeyLabel', { name: `${k.keyName ?? ''} ${k.keyPrefix ?? ''}****`.trim() })}
                onClick={() => void useWallet.getState().deleteKey(k.id)}
              >
                <Trash2 size={16} aria-hidden /> {t('wallet:deleteKey')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function AccountScreen() {
  const { t } = useTexts();
  const [tab, setTab] = useState<Tab>('subscription');
  const loading = useAccount((s) => s.loading);
  const refresh = () => {
    void useAccount.getState().refresh();
    void useWallet.getState().refresh();
    if (useAccount.getState().profile) void useWallet.getState().refreshApiKeys();
  };
  return (
    <div className="page account">
      <TitleActions>
        <button type="button" className="iconbtn" aria-label={t('accountPage:refresh')} title={t('accountPage:refresh')} onClick={refresh}>
          <RefreshCw size={18} strokeWidth={1.75} className={loading ? 'spin' : ''} aria-hidden />
        </button>
      </TitleActions>
      <Tabs<Tab>
        label={t('account:title')}
        value={tab}
        onChange={setTab}
        tabs={[
          { key: 'subscription', label: t('wallet:subscription') },
          { key: 'usage', label: t('wallet:ledger') },
          { key: 'api', label: t('wallet:apiKeys') },
        ]}
      >
        {tab === 'subscription' && <SubscriptionTab />}
        {tab === 'usage' && <UsageTab />}
        {tab === 'api' && <ApiTab />}
      </Tabs>
    </div>
  );
}
