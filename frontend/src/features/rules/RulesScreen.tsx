import { lazy, Suspense, useEffect, useState } from 'react';
import { FileWarning, ListChecks, Pencil, Plus, RefreshCw, RotateCcw, Trash2 } from 'lucide-react';
import { useTexts } from '../texts';
import { errorText } from '../../core/errors';
import { errorLine } from '../../core/account';
import type { TidyPackProblem, TidyRulePack } from '../../core/types';
import { translator } from '../../lib/i18n/i18n';
import { tidyStore, useTidy } from '../../stores/session';
import { useUI } from '../../stores/ui';
import { ConfirmDialog } from '../../ui/Dialog';
import { Switch } from '../../ui/Controls';
import { TitleActions } from '../../ui/TitleActions';
import { starterPack } from './starter';
import { packText, ruleErrorText } from '../../core/localize';
import zhCN from '../../locales/zh-CN.json';
import './rules.css';

// The shipped Chinese text under a key of the built-in packs' table.
function shipped(key: string): string | undefined {
  const [, path] = key.split(':');
  let node: unknown = zhCN.packs;
  for (const part of path.split('.')) node = node && typeof node === 'object' ? (node as Record<string, unknown>)[part] : undefined;
  return typeof node === 'string' ? node : undefined;
}

function packName(pack: TidyRulePack): string {
  return packText(pack, 'name', translator, shipped);
}

const CodeEditor = lazy(() => import('./CodeEditor'));

type Editing = { mode: 'new' } | { mode: 'edit'; pack: TidyRulePack };

type Pending =
  | { kind: 'reset'; pack: TidyRulePack }
  | { kind: 'delete'; pack: TidyRulePack }
  | { kind: 'resetFile'; problem: TidyPackProblem }
  | { kind: 'deleteFile'; problem: TidyPackProblem };

// A pack's file name for a reset: the one the native side reported, else
// its id with ".toml".
const fileOf = (pack: TidyRulePack) => (pack.file && pack.file !== '' ? pack.file : `${pack.id}.toml`);

function PackEditor({ editing, onClose }: { editing: Editing; onClose(): void }) {
  const { t } = useTexts();
  const toast = useUI((s) => s.toast);
  const builtIn = editing.mode === 'edit' && editing.pack.builtIn;
  const [text, setText] = useState(editing.mode === 'new' ? starterPack(translator) : '');
  const [loading, setLoading] = useState(editing.mode === 'edit');
  const [loadFailed, setLoadFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [marked, setMarked] = useState<{ line: number; message: string; label: string } | null>(null);

  useEffect(() => {
    if (editing.mode !== 'edit') return;
    let live = true;
    void tidyStore
      .getState()
      .getPack(editing.pack.id)
      .then((got) => {
        if (!live) return;
        setLoading(false);
        if (got === '') setLoadFailed(true);
        else setText(got);
      });
    return () => {
      live = false;
    };
  }, [editing]);

  const save = async () => {
    setSaving(true);
    setError(null);
    const res = await tidyStore.getState().savePack(text, builtIn);
    setSaving(false);
    if (res.error !== null) {
      const message = res.error === 'SAVE_FAILED' ? errorText('SAVE_FAILED', translator) : ruleErrorText(res.error, translator);
      setError(message);
      const line = errorLine(message);
      setMarked(line === null ? null : { line, message, label: t('packs:errorAtLine', { line }) });
      return;
    }
    toast({ kind: 'info', title: t('packs:saved'), body: res.pack?.name });
    onClose();
  };

  const title = editing.mode === 'new' ? t('packs:newPack') : t('packs:editTitle', { name: packName(editing.pack) });
  return (
    <div className="pack-editor">
      <div className="pe-head">
        <div style={{ flex: 1, minWidth: 0 }}>
          <h2>{title}</h2>
          <p className="dim">{t('tidy:packEditorDesc')}</p>
          {builtIn && <p className="dim note">{t('tidy:packEditorBuiltinNote')}</p>}
        </div>
      </div>
      <div className="card pe-body" aria-busy={loading}>
        {loading ? (
          <div className="state dim">{t('common:loading')}</div>
        ) : loadFailed ? (
          <div className="state errline" role="alert">{t('packs:loadFailed')}</div>
        ) : (
          <Suspense fallback={<div className="state dim">{t('common:loading')}</div>}>
            <CodeEditor
              value={text}
              onChange={(v) => {
                setText(v);
                setMarked(null);
              }}
              error={marked}
              placeholder={t('tidy:packEditorPlaceholder')}
              label={t('packs:editorLabel')}
            />
          </Suspense>
        )}
      </div>
      <p className="dim note pe-hint">{t('packs:editorTabHint')}</p>
      {error !== null && (
        <div className="notice error pe-error" role="alert">
          <FileWarning size={16} aria-hidden style={{ flex: 'none', marginTop: 2 }} />
          <div>
            <strong>{t('tidy:packSaveFailed')}</strong>
            {marked && <span className="badge danger" style={{ marginLeft: 8 }}>{marked.label}</span>}
            <div className="pe-msg">{error}</div>
          </div>
        </div>
      )}
      <div className="pe-buttons">
        <button type="button" className="btn" onClick={onClose}>
          {t('common:cancel')}
        </button>
        <button type="button" className="btn primary" disabled={saving || loading || loadFailed || text.trim() === ''} onClick={() => void save()}>
          {t('common:save')}
        </button>
      </div>
    </div>
  );
}

function PackRow({ pack, onEdit, onRemove }: { pack: TidyRulePack; onEdit(): void; onRemove(): void }) {
  const { t } = useTexts();
  const toast = useUI((s) => s.toast);
  const [busy, setBusy] = useState(false);
  const name = packName(pack);
  const toggle = async (on: boolean) => {
    setBusy(true);
    await tidyStore.getState().togglePack(pack.id, on);
    setBusy(false);
    // A pack its own file switches off stays off whatever the list says.
    const now = tidyStore.getState().packs.find((p) => p.id === pack.id);
    if (on && now && !now.enabled) toast({ kind: 'error', title: t('packs:actionFailed'), body: t('packs:fileDisabled', { name }) });
  };
  return (
    <li className="item pack">
      <div className="pk-main">
        <div className="pk-title">
          <span className="pk-name">{name}</span>
          <span className={`badge${pack.builtIn ? '' : ' custom'}`}>{t(pack.builtIn ? 'tidy:builtIn' : 'tidy:userPack')}</span>
          <span className="dim num pk-count">{t('tidy:ruleCount', { count: pack.rules?.length ?? 0 })}</span>
        </div>
        {packText(pack, 'description', translator, shipped) && <div className="pk-desc dim">{packText(pack, 'description', translator, shipped)}</div>}
      </div>
      <Switch checked={pack.enabled} disabled={busy} label={t('packs:enablePack', { name })} onChange={(v) => void toggle(v)} />
      <button type="button" className="iconbtn" aria-label={`${t('tidy:editPack')}: ${name}`} title={t('tidy:editPack')} onClick={onEdit}>
        <Pencil size={16} strokeWidth={1.75} aria-hidden />
      </button>
      {pack.builtIn ? (
        <button type="button" className="iconbtn" aria-label={`${t('tidy:resetPack')}: ${name}`} title={t('tidy:resetPack')} onClick={onRemove}>
          <RotateCcw size={16} strokeWidth={1.75} aria-hidden />
        </button>
      ) : (
        <button type="button" className="iconbtn danger" aria-label={`${t('tidy:deletePack')}: ${name}`} title={t('tidy:deletePack')} onClick={onRemove}>
          <Trash2 size={16} strokeWidth={1.75} aria-hidden />
        </button>
      )}
    </li>
  );
}

export function RulesScreen() {
  const { t } = useTexts();
  const packs = useTidy((s) => s.packs);
  const problems = useTidy((s) => s.packProblems);
  const loading = useTidy((s) => s.packsLoading);
  const toast = useUI((s) => s.toast);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);

  useEffect(() => {
    void tidyStore.getState().loadPacks();
  }, []);

  const confirm = async () => {
    const p = pending;
    setPending(null);
    if (!p) return;
    const s = tidyStore.getState();
    try {
      if (p.kind === 'reset') await s.resetPack(fileOf(p.pack));
      else if (p.kind === 'delete') await s.deletePack(p.pack.id);
      else if (p.kind === 'resetFile') await s.resetPack(p.problem.file);
      else await s.deletePackFile(p.problem.file);
    } catch (err) {
      toast({ kind: 'error', title: t('packs:actionFailed'), body: errorText(err, translator) });
    }
  };

  if (editing) return <div className="page rules"><PackEditor editing={editing} onClose={() => setEditing(null)} /></div>;

  const pendingName = pending ? ('pack' in pending ? packName(pending.pack) : pending.problem.file) : '';
  const question =
    pending?.kind === 'reset' || pending?.kind === 'resetFile'
      ? t('tidy:resetPackConfirm', { name: pendingName })
      : pending?.kind === 'delete'
        ? t('tidy:deletePackConfirm', { name: pendingName })
        : t('packs:deleteFileConfirm', { name: pendingName });
  const confirmLabel =
    pending?.kind === 'reset' || pending?.kind === 'resetFile' ? t('tidy:resetPack') : pending?.kind === 'delete' ? t('tidy:deletePack') : t('packs:deleteFile');

  return (
    <div className="page rules">
      <TitleActions>
        <button type="button" className="iconbtn" aria-label={t('accountPage:refresh')} title={t('accountPage:refresh')} onClick={() => void tidyStore.getState().loadPacks()}>
          <RefreshCw size={18} strokeWidth={1.75} className={loading ? 'spin' : ''} aria-hidden />
        </button>
        <button type="button" className="btn primary" onClick={() => setEditing({ mode: 'new' })}>
          <Plus size={16} aria-hidden /> {t('tidy:addPack')}
        </button>
      </TitleActions>
      <p className="dim intro">{t('tidy:packEditorDesc')}</p>
      {packs.length === 0 ? (
        <div className="card state" style={{ height: 'auto', minHeight: 220 }}>
          <div style={{ display: 'grid', gap: 12, justifyItems: 'center' }}>
            <ListChecks size={32} strokeWidth={1.5} className="dim" aria-hidden />
            <p className="dim" style={{ margin: 0 }}>{loading ? t('common:loading') : t('tidy:packsEmpty')}</p>
          </div>
        </div>
      ) : (
        <ul className="card list packs" aria-label={t('menu:rules')}>
          {packs.map((pack) => (
            <PackRow
              key={`${pack.builtIn ? 'b' : 'u'}:${pack.id}`}
              pack={pack}
              onEdit={() => setEditing({ mode: 'edit', pack })}
              onRemove={() => setPending({ kind: pack.builtIn ? 'reset' : 'delete', pack })}
            />
          ))}
        </ul>
      )}
      {problems.length > 0 && (
        <section className="problems">
          <h3>{t('tidy:packBroken')}</h3>
          <ul className="card list">
            {problems.map((p) => (
              <li key={`${p.builtIn ? 'b' : 'u'}:${p.file}`} className="item pack">
                <FileWarning size={18} strokeWidth={1.75} aria-hidden className="pk-warn" />
                <div className="pk-main">
                  <div className="pk-title">
                    <span className="pk-name">{p.file}</span>
                    <span className="badge">{t(p.builtIn ? 'tidy:builtIn' : 'tidy:userPack')}</span>
                  </div>
                  <div className="errline">{ruleErrorText(p.error, translator)}</div>
                </div>
                {p.builtIn ? (
                  <button type="button" className="btn" onClick={() => setPending({ kind: 'resetFile', problem: p })}>
                    <RotateCcw size={16} aria-hidden /> {t('tidy:resetPack')}
                  </button>
                ) : (
                  <button type="button" className="btn" onClick={() => setPending({ kind: 'deleteFile', problem: p })}>
                    <Trash2 size={16} aria-hidden /> {t('packs:deleteFile')}
                  </button>
                )}
              </li>
            ))}
          </ul>
        </section>
      )}
      <ConfirmDialog
        open={pending !== null}
        title={question}
        confirm={confirmLabel}
        cancel={t('common:cancel')}
        danger
        focus="cancel"
        onConfirm={() => void confirm()}
        onCancel={() => setPending(null)}
      />
    </div>
  );
}
