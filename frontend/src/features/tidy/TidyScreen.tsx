import { useEffect, useState, type DragEvent, type FormEvent } from 'react';
import { useT } from '../../lib/i18n/i18n';
import { EyeOff, FolderOpen, FolderTree, ListChecks, LoaderCircle, RefreshCw, Sparkles, Terminal, TriangleAlert } from 'lucide-react';
import { call, isDesktop } from '../../lib/bridge/bridge';
import * as RD from '@radix-ui/react-dialog';
import type { QuickRoot } from '../../core/types';
import { knownRootType } from '../../core/files';
import { isSignInCode } from '../../core/errors';
import { translator } from '../../lib/i18n/i18n';
import { useTidy, tidyStore } from '../../stores/session';
import { ConfirmDialog } from '../../ui/Dialog';
import { TitleActions } from '../../ui/TitleActions';
import { Tip } from '../../ui/Tip';
import { PlanTree } from './PlanTree';
import { AIPanel } from './AIPanel';
import { ExecuteBar } from './ExecuteBar';


function Tools() {
  const { t } = useT();
  const recursive = useTidy((s) => s.recursive);
  const hidden = useTidy((s) => s.includeHidden);
  const ai = useTidy((s) => s.aiEnabled);
  const root = useTidy((s) => s.root);
  const scanning = useTidy((s) => s.scanState === 'scanning');
  const [askAI, setAskAI] = useState(false);
  const [askPath, setAskPath] = useState(false);
  const st = tidyStore.getState;
  // A browser has no open panel (the call answers empty): it asks for a path.
  const choose = async () => {
    const picked = await st().pickFolderAndScan();
    if (!picked && !isDesktop()) setAskPath(true);
  };
  const toggle = (label: string, pressed: boolean, Icon: typeof Sparkles, onClick: () => void) => (
    <Tip label={label}>
      <button type="button" className="iconbtn" aria-label={label} aria-pressed={pressed} onClick={onClick}>
        <Icon size={18} strokeWidth={1.75} aria-hidden />
      </button>
    </Tip>
  );
  return (
    <TitleActions>
      {toggle(t('tidy:recursive'), recursive, FolderTree, () => void st().setRecursive(!recursive))}
      {toggle(t('tidy:includeHidden'), hidden, EyeOff, () => void st().setIncludeHidden(!hidden))}
      {toggle(t('tidy:aiSuggest'), ai, Sparkles, () => (ai ? setAskAI(true) : void st().toggleAI(true)))}
      <span className="toolsep" />
      <Tip label={t('tidy:rescan')}>
        <button type="button" className="iconbtn" aria-label={t('tidy:rescan')} disabled={!root || scanning} onClick={() => void st().rescan()}>
          <RefreshCw size={18} strokeWidth={1.75} aria-hidden />
        </button>
      </Tip>
      <Tip label={root ? t('tidy:currentFolder', { path: root }) : t('tidy:chooseFolder')}>
        <button type="button" className="iconbtn" aria-label={t('tidy:chooseFolder')} onClick={() => void choose()}>
          <FolderOpen size={18} strokeWidth={1.75} aria-hidden />
        </button>
      </Tip>
      <Tip label={t('tidy:managePacks')}>
        <a className="iconbtn" href="#/rules" aria-label={t('tidy:managePacks')}>
          <ListChecks size={18} strokeWidth={1.75} aria-hidden />
        </a>
      </Tip>
      <RD.Root open={askPath} onOpenChange={setAskPath}>
        <RD.Portal>
          <RD.Overlay className="overlay" />
          <RD.Content className="dialog" aria-describedby={undefined}>
            <RD.Title>{t('tidy:chooseFolder')}</RD.Title>
            <PathForm onScan={() => setAskPath(false)} />
          </RD.Content>
        </RD.Portal>
      </RD.Root>
      <ConfirmDialog
        open={askAI}
        title={t('tidy:disableAIConfirmTitle')}
        confirm={t('tidy:disableAIAnyway')}
        cancel={t('tidy:keepAI')}
        focus="cancel"
        danger
        onCancel={() => setAskAI(false)}
        onConfirm={() => {
          setAskAI(false);
          void st().toggleAI(false);
        }}
      >
        <p>{t('tidy:disableAIConfirmDesc')}</p>
      </ConfirmDialog>
    </TitleActions>
  );
}

// A folder typed by hand: browsers have no native open panel, so the path
// field (with the quick roots as suggestions) keeps every flow usable there.
function PathForm({ onScan }: { onScan?: () => void }) {
  const { t } = useT();
  const [path, setPath] = useState('');
  const id = onScan ? 'tidy-path-dialog' : 'tidy-path';
  const [roots, setRoots] = useState<QuickRoot[]>([]);
  useEffect(() => {
    call<QuickRoot[]>('StorageGetQuickRoots').then(
      (r) => setRoots(Array.isArray(r) ? r.filter((x) => typeof x?.path === 'string') : []),
      () => setRoots([]),
    );
  }, []);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const p = path.trim();
    if (!p) return;
    onScan?.();
    void tidyStore.getState().scan(p);
  };
  return (
    <>
      <form className="pathform" onSubmit={submit}>
        <label className="sr-only" htmlFor={id}>
          {t('tidy:pathLabel')}
        </label>
        <input id={id} className="input" list={`${id}-roots`} autoFocus={!!onScan} value={path} placeholder={t('tidy:pathPlaceholder')} onChange={(e) => setPath(e.target.value)} spellCheck={false} autoComplete="off" />
        <datalist id={`${id}-roots`}>
          {roots.map((r) => (
            <option key={r.path} value={r.path} />
          ))}
        </datalist>
        <button type="submit" className="btn" disabled={path.trim() === ''}>
          {t('tidy:scanPath')}
        </button>
      </form>
      {roots.length > 0 && (
        <div className="quickroots">
          {roots.slice(0, 5).map((r) => (
            <button
              key={r.path}
              type="button"
              className="btn flat"
              onClick={() => {
                onScan?.();
                void tidyStore.getState().scan(r.path);
              }}
              title={r.path}
            >
              <FolderOpen size={16} aria-hidden /> {quickRootName(r)}
            </button>
          ))}
        </div>
      )}
    </>
  );
}

function droppedPath(e: DragEvent): string {
  const uris = e.dataTransfer.getData('text/uri-list');
  for (const line of uris.split(/\r?\n/)) {
    if (line.startsWith('file://')) {
      try {
        return decodeURIComponent(new URL(line).pathname);
      } catch {
        // Try the next item.
      }
    }
  }
  for (const f of Array.from(e.dataTransfer.files)) {
    const p = (f as File & { path?: string }).path;
    if (p) return p;
  }
  return '';
}

// Suggested roots are named in the interface's language by their kind; the
// native label is fixed Chinese.
function quickRootName(r: QuickRoot): string {
  const type = knownRootType(r.type);
  if (type) return translator.t(`storage:root.${type}`);
  return r.path.split('/').pop() || r.path;
}

// In a browser the open panel answers empty; the path field below takes over.
async function pickOrFocus() {
  const picked = await tidyStore.getState().pickFolderAndScan();
  if (!picked && !isDesktop()) document.getElementById('tidy-path')?.focus();
}

function Start() {
  const { t } = useT();
  const [over, setOver] = useState(false);
  return (
    <div className="state">
      <div style={{ display: 'grid', gap: 24, justifyItems: 'center', width: '100%' }}>
        <div style={{ display: 'grid', gap: 8, justifyItems: 'center', maxWidth: 560 }}>
          <h2>{t('tidy:startHeading')}</h2>
          <p className="dim" style={{ margin: 0 }}>{t('tidy:startDesc')}</p>
        </div>
        <div
          className={`drop${over ? ' over' : ''}`}
          onDragOver={(e) => {
            e.preventDefault();
            setOver(true);
          }}
          onDragLeave={() => setOver(false)}
          onDrop={(e) => {
            e.preventDefault();
            setOver(false);
            const p = droppedPath(e);
            if (p) void tidyStore.getState().scan(p);
          }}
        >
          <FolderOpen size={40} strokeWidth={1.5} style={{ color: 'var(--accent)' }} aria-hidden />
          <p style={{ margin: 0 }}>{t('tidy:dropHint')}</p>
          <button type="button" className="btn primary" onClick={() => void pickOrFocus()}>
            {t('tidy:chooseFolder')}
          </button>
          <PathForm />
        </div>
      </div>
    </div>
  );
}

function Summary({ children }: { children?: React.ReactNode }) {
  const { t } = useT();
  const root = useTidy((s) => s.root);
  const files = useTidy((s) => s.fileCount);
  const ops = useTidy((s) => s.plan?.operations);
  const dups = (ops ?? []).filter((op) => op.type === 'trash' || op.sourceType === 'dedup').length;
  return (
    <div className="tidy-head">
      <FolderOpen size={16} className="dim" aria-hidden />
      <span className="root" title={root}>{root}</span>
      <span className="dim num">· {t('tidy:filesCount', { count: files })}</span>
      <span className="dim num">· {t('tidy:movesCount', { count: ops?.length ?? 0 })}</span>
      {dups > 0 && <span className="dim num">· {t('tidy:duplicatesCount', { count: dups })}</span>}
      {children}
    </div>
  );
}

// Files the scan left alone because they are in use, greyed out.
function InUseList() {
  const { t } = useT();
  const inUse = useTidy((s) => s.inUse);
  if (inUse.length === 0) return null;
  return (
    <details className="card in-use dim">
      <summary>{t('tidy:inUseCount', { count: inUse.length })}</summary>
      <ul style={{ margin: 0 }}>
        {inUse.map((f) => (
          <li key={f.relativePath} title={f.reason}>
            <span className="mono">{f.relativePath}</span> · {t('tidy:inUse')}
          </li>
        ))}
      </ul>
    </details>
  );
}

function AINotice() {
  const { t } = useT();
  const enabled = useTidy((s) => s.aiEnabled);
  const state = useTidy((s) => s.aiState);
  const error = useTidy((s) => s.aiError);
  const code = useTidy((s) => s.aiErrorCode);
  const unplaced = useTidy((s) => s.unmatchedFiles.length);
  if (enabled && state !== 'error') return null;
  if (!enabled) {
    return (
      <div className="notice warn" role="status">
        <TriangleAlert size={16} style={{ color: 'var(--warning-text)', flex: 'none', marginTop: 2 }} aria-hidden />
        <span>
          <strong>{t('tidy:aiOff')}</strong> · {t('tidy:aiDisabledHint')}
        </span>
      </div>
    );
  }
  // Without an account or an AI server of its own the cause is the set-up,
  // not an expired session.
  const setup = code !== null && (isSignInCode(code) || code === 'SERVICE_NOT_CONFIGURED');
  return (
    <div className="notice warn" role="status">
      <TriangleAlert size={16} style={{ color: 'var(--warning-text)', flex: 'none', marginTop: 2 }} aria-hidden />
      <span>
        <strong>{t('tidy:aiCouldNotHelp')}</strong> · {setup ? t('tidy:aiNeedsSetup') : error}
        {setup && (
          <>
            {' '}
            <a href="#/account" style={{ color: 'var(--accent-text)' }}>{t('tidy:signIn')}</a>
          </>
        )}
        {code === 'AI_INSUFFICIENT_CREDIT' && (
          <>
            {' '}
            <a href="#/account" style={{ color: 'var(--accent-text)' }}>{t('tidy:recharge')}</a>
          </>
        )}{' '}
        {t('tidy:aiPlanKept')}
        {unplaced > 0 && (
          <>
            {' '}
            <button type="button" className="btn flat" onClick={() => void tidyStore.getState().placeUnmatched()}>
              {t('tidy:placeUnmatched', { count: unplaced })}
            </button>
          </>
        )}
      </span>
    </div>
  );
}

export function TidyScreen() {
  const { t } = useT();
  const scanState = useTidy((s) => s.scanState);
  const scanError = useTidy((s) => s.scanError);
  const plan = useTidy((s) => s.plan);
  const unmatched = useTidy((s) => s.unmatchedFiles);
  const aiEnabled = useTidy((s) => s.aiEnabled);
  const aiState = useTidy((s) => s.aiState);
  const hasLog = useTidy((s) => s.aiLog.length > 0);
  const root = useTidy((s) => s.root);
  // The AI panel takes room from the plan only while AI runs; afterwards its
  // log is one click away.
  const [logOpen, setLogOpen] = useState(false);
  const showPanel = aiEnabled && (aiState === 'running' || logOpen);

  let body: React.ReactNode;
  if (scanState === 'idle') body = <Start />;
  else if (scanState === 'scanning')
    body = (
      <div className="state" role="status">
        <div style={{ display: 'grid', gap: 16, justifyItems: 'center' }}>
          <LoaderCircle size={32} className="spin" style={{ color: 'var(--accent)' }} aria-hidden />
          <p style={{ margin: 0, fontSize: 16 }}>{t('tidy:scanning')}</p>
          <p className="dim" style={{ margin: 0 }}>{root}</p>
          <button type="button" className="btn" onClick={() => void tidyStore.getState().cancelScan()}>
            {t('tidy:cancel')}
          </button>
        </div>
      </div>
    );
  else if (scanState === 'cancelled')
    body = (
      <div className="state" role="status">
        <div style={{ display: 'grid', gap: 16, justifyItems: 'center' }}>
          <p style={{ margin: 0, fontSize: 16 }}>{t('tidy:scanCancelled')}</p>
          <button type="button" className="btn primary" onClick={() => void tidyStore.getState().rescan()}>
            <RefreshCw size={16} aria-hidden /> {t('tidy:rescan')}
          </button>
        </div>
      </div>
    );
  else if (scanState === 'error')
    body = (
      <div className="state">
        <div style={{ display: 'grid', gap: 12, justifyItems: 'center', maxWidth: 560 }} role="alert">
          <TriangleAlert size={32} style={{ color: 'var(--danger-text)' }} aria-hidden />
          <p style={{ margin: 0, fontSize: 16, fontWeight: 600 }}>{t('tidy:scanFailed')}</p>
          <p className="dim" style={{ margin: 0, overflowWrap: 'anywhere' }}>{scanError}</p>
          <div style={{ display: 'flex', gap: 8 }}>
            <button type="button" className="btn" onClick={() => void tidyStore.getState().rescan()}>
              {t('common:retry')}
            </button>
            <button type="button" className="btn primary" onClick={() => tidyStore.setState({ scanState: 'idle', root: '' })}>
              {t('tidy:chooseFolder')}
            </button>
          </div>
        </div>
      </div>
    );
  else {
    const ops = plan?.operations ?? [];
    const empty = ops.length === 0 && unmatched.length === 0;
    body = (
      <div className="tidy">
        <Summary>
          {aiEnabled && aiState !== 'running' && hasLog && (
            <button type="button" className="btn small" aria-expanded={logOpen} onClick={() => setLogOpen(!logOpen)}>
              <Terminal size={14} aria-hidden /> {t(logOpen ? 'tidy:hideAILog' : 'tidy:showAILog')}
            </button>
          )}
        </Summary>
        <InUseList />
        <AINotice />
        <div className={`tidy-main${showPanel ? ' with-ai' : ''}`}>
          {empty ? (
            <div className="card state">
              <p className="dim" style={{ margin: 0 }}>{aiState === 'running' ? t('tidy:waitingAI') : t('tidy:noChanges')}</p>
            </div>
          ) : (
            <PlanTree key={root} ops={ops} unmatched={unmatched} />
          )}
          {showPanel && <AIPanel />}
        </div>
        {(aiState === 'running' || ops.length > 0) && <ExecuteBar />}
      </div>
    );
  }
  return (
    <>
      <Tools />
      {body}
    </>
  );
}
