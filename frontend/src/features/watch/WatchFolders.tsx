import { useEffect, useState } from 'react';
import { Eye, FolderOpen, Pause, Play, Plus, Trash2 } from 'lucide-react';
import { call, isDesktop, on } from '../../lib/bridge/bridge';
import { useTranslation } from 'react-i18next';
import { translator } from '../../lib/i18n/i18n';
import { rejectionText } from '../../core/errors';
import { Switch } from '../../ui/Controls';
import {
  aiFallbackText,
  ago,
  folderName,
  lastRunLine,
  pathProblem,
  stateBadge,
  withWatch,
  type Line,
  type WatchInfo,
  type WatchListResult,
} from './watchLogic';

const EMPTY: WatchListResult = { paused: false, settleSeconds: 5, watches: [] };

// Folders tidied as files arrive: add one by path or with the folder picker,
// pause, resume or remove it, and see how its last run went.
export function WatchFolders() {
  const { t } = useTranslation(['watch', 'common']);
  const [list, setList] = useState<WatchListResult>(EMPTY);
  const [loaded, setLoaded] = useState(false);
  const [path, setPath] = useState('');
  const [recursive, setRecursive] = useState(false);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState('');
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    let live = true;
    call<WatchListResult>('WatchList')
      .then((r) => live && setList(r ?? EMPTY))
      .catch((e) => live && setError(rejectionText(e)))
      .finally(() => live && setLoaded(true));
    const off = on('watch:changed', (d) => {
      if (d && typeof d === 'object') setList(d as WatchListResult);
    });
    // The "n minutes ago" texts move on while the screen is open.
    const timer = window.setInterval(() => setNow(Date.now()), 60_000);
    return () => {
      live = false;
      off();
      window.clearInterval(timer);
    };
  }, []);

  const say = (l: Line) => translator.t(l.key, l.values);

  const run = async (key: string, fn: () => Promise<void>) => {
    setBusy(key);
    setError('');
    try {
      await fn();
    } catch (e) {
      setError(rejectionText(e));
    } finally {
      setBusy('');
    }
  };

  const add = () => {
    const problem = pathProblem(path);
    if (problem) {
      setError(translator.t(problem));
      return;
    }
    void run('add', async () => {
      const w = await call<WatchInfo>('WatchAdd', path, recursive, false);
      setList((l) => withWatch(l, w));
      setPath('');
      setRecursive(false);
    });
  };

  const pick = () =>
    void run('pick', async () => {
      const dir = await call<string>('OpenFolderDialog');
      if (dir) setPath(dir);
    });

  const update = (w: WatchInfo, patch: Partial<Pick<WatchInfo, 'recursive' | 'ai' | 'paused'>>) =>
    void run(w.id, async () => {
      const next = { ...w, ...patch };
      const got = await call<WatchInfo>('WatchUpdate', w.id, next.recursive, next.ai, next.paused);
      setList((l) => withWatch(l, got));
    });

  const remove = (w: WatchInfo) =>
    void run(w.id, async () => {
      await call('WatchRemove', w.id);
      setList((l) => ({ ...l, watches: l.watches.filter((x) => x.id !== w.id) }));
    });

  const resumeAll = () =>
    void run('all', async () => {
      setList(await call<WatchListResult>('WatchPauseAll', false));
    });

  return (
    <section className="ssection" aria-labelledby="watch-title">
      <h3 id="watch-title">{t('watch:title')}</h3>
      <p className="dim">{t('watch:desc', { seconds: list.settleSeconds })}</p>
      {list.paused && (
        <div className="card srow" role="status" style={{ marginBottom: 8, minHeight: 0 }}>
          <Pause size={14} aria-hidden />
          <span className="stext">{t('watch:allPaused')}</span>
          <button type="button" className="btn" disabled={busy !== ''} onClick={resumeAll}>
            <Play size={14} aria-hidden /> {t('watch:resumeAll')}
          </button>
        </div>
      )}
      <div className="card slist">
        {loaded && list.watches.length === 0 && (
          <div className="srow">
            <div className="stext sdesc">{t('watch:empty')}</div>
          </div>
        )}
        {list.watches.map((w) => {
          const [badgeKey, badgeCls] = stateBadge(w.state);
          const last = lastRunLine(w.lastRun);
          const fallback = aiFallbackText(w.lastRun, translator);
          return (
            <div key={w.id} className="srow" data-testid="watch-row">
              <div className="stext">
                <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
                  <Eye size={14} aria-hidden />
                  <span className="stitle">{folderName(w.path)}</span>
                  <span className={`badge ${badgeCls}`}>{translator.t(badgeKey)}</span>
                  {w.temporary && <span className="badge">{t('watch:temporary')}</span>}
                </div>
                <div className="sdesc" title={w.path} style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{w.path}</div>
                {w.state === 'error' && w.error && <div className="sdesc" role="alert" style={{ color: 'var(--danger-text)' }}>{w.error}</div>}
                <div className="sdesc">
                  {say(last)}
                  {w.lastRun && w.lastRun.atMs > 0 && <> · {say(ago(w.lastRun.atMs, now))}</>}
                </div>
                {fallback && (
                  <div className="sdesc" data-testid="watch-ai-fallback" style={{ color: 'var(--warning-text)' }}>
                    {fallback}
                  </div>
                )}
                {!w.temporary && (
                  <div className="sdesc" style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', columnGap: 20, rowGap: 6, marginTop: 6 }}>
                    <label style={{ display: 'inline-flex', alignItems: 'center', gap: 6 }}>
                      <input type="checkbox" className="checkbox" checked={w.recursive} disabled={busy !== ''} onChange={(e) => update(w, { recursive: e.target.checked })} />
                      {t('watch:recursive')}
                    </label>
                    <span style={{ display: 'inline-flex', alignItems: 'center', gap: 6 }} title={t('watch:aiHint')}>
                      <Switch id={`watch-ai-${w.id}`} checked={w.ai} disabled={busy !== ''} onChange={(v) => update(w, { ai: v })} />
                      <label htmlFor={`watch-ai-${w.id}`}>{t('watch:ai')}</label>
                    </span>
                  </div>
                )}
              </div>
              {!w.temporary && (
                <div className="sctl">
                  <button type="button" className="btn" disabled={busy !== ''} onClick={() => update(w, { paused: !w.paused })}>
                    {w.paused ? <Play size={14} aria-hidden /> : <Pause size={14} aria-hidden />} {t(w.paused ? 'watch:resume' : 'watch:pause')}
                  </button>
                  <button type="button" className="btn" aria-label={t('watch:removeLabel', { name: folderName(w.path) })} disabled={busy !== ''} onClick={() => remove(w)}>
                    <Trash2 size={14} aria-hidden /> {t('watch:remove')}
                  </button>
                </div>
              )}
            </div>
          );
        })}
        <form
          className="srow"
          onSubmit={(e) => {
            e.preventDefault();
            add();
          }}
        >
          <div className="stext" style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
            <label htmlFor="watch-path" className="stitle">{t('watch:addLabel')}</label>
            <div style={{ display: 'flex', gap: 6 }}>
              <input
                id="watch-path"
                className="input"
                style={{ flex: 1, minWidth: 0 }}
                placeholder={t('watch:pathPlaceholder')}
                value={path}
                onChange={(e) => setPath(e.target.value)}
                spellCheck={false}
                autoComplete="off"
              />
              {/* A browser has no folder panel: the typed path is the way in. */}
              {isDesktop() && (
                <button type="button" className="btn" disabled={busy !== ''} onClick={pick}>
                  <FolderOpen size={14} aria-hidden /> {t('watch:choose')}
                </button>
              )}
              <button type="submit" className="btn primary" disabled={busy !== '' || path.trim() === ''}>
                <Plus size={14} aria-hidden /> {t('watch:add')}
              </button>
            </div>
            <label className="sdesc" style={{ display: 'inline-flex', alignItems: 'center', gap: 6 }}>
              <input type="checkbox" className="checkbox" checked={recursive} onChange={(e) => setRecursive(e.target.checked)} />
              {t('watch:recursive')}
            </label>
            {error && (
              <div role="alert" className="sdesc" style={{ color: 'var(--danger-text)' }}>
                {error}
              </div>
            )}
          </div>
        </form>
      </div>
    </section>
  );
}
