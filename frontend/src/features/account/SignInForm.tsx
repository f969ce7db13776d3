import { useEffect, useRef, useState, type FormEvent } from 'react';
import { ChevronDown, Eye, EyeOff, Loader2, Mail, X } from 'lucide-react';
import { useTexts } from '../texts';
import { errorText } from '../../core/errors';
import { translator } from '../../lib/i18n/i18n';
import { clearAccountHistory, readAccountHistory, rememberAccount, useAccount, useWallet } from '../../stores/account';

type Mode = 'signIn' | 'signUp';

function GoogleMark() {
  return (
    <svg width="16" height="16" viewBox="0 0 48 48" aria-hidden>
      <path fill="#EA4335" d="M24 9.5c3.5 0 6.6 1.2 9 3.5l6.7-6.7C35.6 2.4 30.2 0 24 0 14.6 0 6.6 5.4 2.7 13.3l7.8 6C12.4 13.6 17.7 9.5 24 9.5z" />
      <path fill="#4285F4" d="M46.5 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.7c-.6 3-2.3 5.5-4.8 7.2l7.5 5.8c4.4-4 7.1-10 7.1-17.5z" />
      <path fill="#FBBC05" d="M10.5 28.7c-.5-1.5-.8-3-.8-4.7s.3-3.2.8-4.7l-7.8-6C1 16.6 0 20.2 0 24s1 7.4 2.7 10.7l7.8-6z" />
      <path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.5-5.8c-2.1 1.4-4.8 2.3-8.4 2.3-6.3 0-11.6-4.1-13.5-9.8l-7.8 6C6.6 42.6 14.6 48 24 48z" />
    </svg>
  );
}

export function SignInForm() {
  const { t } = useTexts();
  const [mode, setMode] = useState<Mode>('signIn');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [busy, setBusy] = useState(false);
  const [codeState, setCodeState] = useState<'idle' | 'sending' | 'sent'>('idle');
  const [error, setError] = useState<string | null>(null);
  const [recent, setRecent] = useState<string[]>(() => readAccountHistory());
  const [menu, setMenu] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!menu) return;
    const close = (e: MouseEvent) => {
      if (!menuRef.current?.contains(e.target as Node)) setMenu(false);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [menu]);

  const after = async () => {
    setRecent(rememberAccount(email));
    await useWallet.getState().refresh();
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busy || email.trim() === '' || password === '') return;
    setBusy(true);
    setError(null);
    try {
      if (mode === 'signIn') await useAccount.getState().signIn(email.trim(), password);
      else await useAccount.getState().register(email.trim(), password, code.trim());
      await after();
    } catch (err) {
      setError(errorText(err, translator));
    } finally {
      setBusy(false);
    }
  };

  const sendCode = async () => {
    setCodeState('sending');
    setError(null);
    try {
      await useAccount.getState().sendCode(email.trim());
      setCodeState('sent');
    } catch (err) {
      setCodeState('idle');
      setError(errorText(err, translator));
    }
  };

  const google = async () => {
    setBusy(true);
    setError(null);
    try {
      await useAccount.getState().signInGoogle();
      await useWallet.getState().refresh();
    } catch (err) {
      setError(errorText(err, translator));
    } finally {
      setBusy(false);
    }
  };

  const switchMode = (m: Mode) => {
    setMode(m);
    setError(null);
  };

  return (
    <div className="card signin">
      <div className="segmented" role="tablist" aria-label={t('account:title')}>
        {(['signIn', 'signUp'] as const).map((m) => (
          <button
            key={m}
            id={`si-tab-${m}`}
            type="button"
            role="tab"
            aria-selected={mode === m}
            tabIndex={mode === m ? 0 : -1}
            className="seg"
            onClick={() => switchMode(m)}
            onKeyDown={(e) => {
              // The two tabs are one stop; the arrow keys, Home and End move between them.
              const next = { ArrowLeft: 'signIn', ArrowRight: 'signUp', Home: 'signIn', End: 'signUp' }[e.key] as typeof m | undefined;
              if (!next) return;
              e.preventDefault();
              switchMode(next);
              document.getElementById(`si-tab-${next}`)?.focus();
            }}
          >
            {t(m === 'signIn' ? 'welcome:signIn' : 'welcome:signUp')}
          </button>
        ))}
      </div>
      <h2 className="si-title">{mode === 'signIn' ? t('welcome:signInTitle') : t('welcome:createAccount')}</h2>
      <p className="dim si-sub">{mode === 'signIn' ? t('welcome:signInWhy') : t('welcome:registerSubtitle')}</p>
      <form onSubmit={(e) => void submit(e)} className="si-form" noValidate>
        <label htmlFor="si-email">{t('welcome:email')}</label>
        <div className="si-field" ref={menuRef}>
          <Mail size={16} aria-hidden className="dim si-icon" />
          <input
            id="si-email"
            className="input"
            type="email"
            autoComplete="email"
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
          {recent.length > 0 && (
            <button type="button" className="iconbtn si-drop" aria-label={t('welcome:recentAccounts')} aria-expanded={menu} onClick={() => setMenu(!menu)}>
              <ChevronDown size={16} aria-hidden />
            </button>
          )}
          {menu && recent.length > 0 && (
            <div className="si-menu" role="group" aria-label={t('welcome:recentAccounts')}>
              <div className="dim si-menu-title">{t('welcome:recentAccounts')}</div>
              {recent.map((r) => (
                <button
                  key={r}
                  type="button"
                  className="si-menu-item"
                  onClick={() => {
                    setEmail(r);
                    setMenu(false);
                  }}
                >
                  {r}
                </button>
              ))}
              <button
                type="button"
                className="si-menu-item dim"
                onClick={() => {
                  clearAccountHistory();
                  setRecent([]);
                  setMenu(false);
                }}
              >
                <X size={14} aria-hidden /> {t('welcome:clearHistory')}
              </button>
            </div>
          )}
        </div>
        <label htmlFor="si-password">{t('welcome:password')}</label>
        <div className="si-field">
          <input
            id="si-password"
            className="input"
            type={showPassword ? 'text' : 'password'}
            autoComplete={mode === 'signIn' ? 'current-password' : 'new-password'}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
          <button
            type="button"
            className="iconbtn si-eye"
            aria-label={showPassword ? t('welcome:hidePassword') : t('welcome:showPassword')}
            aria-pressed={showPassword}
            onClick={() => setShowPassword(!showPassword)}
          >
            {showPassword ? <EyeOff size={16} aria-hidden /> : <Eye size={16} aria-hidden />}
          </button>
        </div>
        {mode === 'signUp' && (
          <>
            <label htmlFor="si-code">{t('welcome:verifyCode')}</label>
            <div className="si-code">
              <input
                id="si-code"
                className="input num"
                inputMode="numeric"
                autoComplete="one-time-code"
                placeholder="000000"
                maxLength={12}
                value={code}
                onChange={(e) => setCode(e.target.value)}
              />
              <button type="button" className="btn" disabled={email.trim() === '' || codeState === 'sending'} onClick={() => void sendCode()}>
                {codeState === 'sending' && <Loader2 size={16} className="spin" aria-hidden />}
                {codeState === 'sent' ? t('common:done') : t('welcome:sendCode')}
              </button>
            </div>
            {codeState === 'sent' && <p className="okline" role="status">{t('accountPage:codeSent')}</p>}
          </>
        )}
        {error && (
          <p className="errline" role="alert">
            {error}
          </p>
        )}
        <button type="submit" className="btn primary si-submit" disabled={busy || email.trim() === '' || password === ''}>
          {busy && <Loader2 size={16} className="spin" aria-hidden />}
          {mode === 'signIn' ? t('welcome:signIn') : t('welcome:createAccount')}
        </button>
      </form>
      <div className="si-divider">
        <span>{t('welcome:otherMethods')}</span>
      </div>
      <button type="button" className="btn si-google" disabled={busy} onClick={() => void google()}>
        <GoogleMark /> {t('welcome:signInGoogle')}
      </button>
    </div>
  );
}
