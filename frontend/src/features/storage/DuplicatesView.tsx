import './duplicates.css';
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';
import { Copy, File as FileIcon, Folder, FolderOpen, FolderSearch, LoaderCircle, Search, Trash2, TriangleAlert } from 'lucide-react';
import { call } from '../../lib/bridge/bridge';
import { formatSize, knownRootType, type QuickRoot } from '../../core/files';
import { baseName, folderIn, MIN_SIZE_CHOICES_KB, moveFocus, removableCopies, selectedCopies, totals, type DuplicateCopy, type DuplicateSet } from '../../core/duplicates';
import { useDuplicates, type CopyOutcome, type StorageView } from '../../stores/duplicates';
import { useStorage } from '../../stores/storage';
import { useUI } from '../../stores/ui';
import { Checkbox } from '../../ui/Checkbox';
import { ConfirmDialog } from '../../ui/Dialog';

const NS = ['duplicates', 'storage', 'common'] as const;
function useT() {
  return useTranslation(NS);
}
type T = TFunction<typeof NS>;

// The switch between the large-file list and the duplicate finder: one Tab
// stop, the arrow keys move between the two.
export function ViewSwitch() {
  const { t } = useT();
  const view = useDuplicates((s) => s.view);
  const setView = useDuplicates((s) => s.setView);
  const views: StorageView[] = ['large', 'duplicates'];
  return (
    <div className="storage-views" role="tablist" aria-label={t('duplicates:views')}>
      {views.map((v) => (
        <button
          key={v}
          id={`storage-view-${v}`}
          type="button"
          role="tab"
          aria-selected={view === v}
          aria-controls="storage-view-panel"
          tabIndex={view === v ? 0 : -1}
          className="seg"
          onClick={() => setView(v)}
          onKeyDown={(e) => {
            const next = ({ ArrowLeft: 'large', ArrowRight: 'duplicates', Home: 'large', End: 'duplicates' } as Record<string, StorageView>)[e.key];
            if (!next) return;
            e.preventDefault();
            setView(next);
            document.getElementById(`storage-view-${next}`)?.focus();
          }}
        >
          {t(v === 'large' ? 'duplicates:viewLarge' : 'duplicates:viewDuplicates')}
        </button>
      ))}
    </div>
  );
}

// Suggested roots by their kind, as the large-file view names them.
function rootLabel(root: QuickRoot, t: T): string {
  const type = knownRootType(root.type);
  return type ? t(`storage:root.${type}`) : root.path;
}

function sizeChoice(kb: number, t: T, lang: string) {
  return kb === 0 ? t('duplicates:anySize') : formatSize(kb * 1024, lang);
}

function Controls({ onBrowse }: { onBrowse(): void }) {
  const { t, i18n } = useT();
  const roots = useStorage((s) => s.roots);
  const root = useStorage((s) => s.root);
  const setRoot = useStorage((s) => s.setRoot);
  const d = useDuplicates();
  const busy = d.scanState === 'scanning' || d.trashing !== null;
  return (
    <section className="card storage-controls" aria-label={t('duplicates:folder')}>
      <div className="field grow">
        <label htmlFor="dup-root">{t('duplicates:folder')}</label>
        <div className="inline">
          <select id="dup-root" className="input" value={root} disabled={busy} onChange={(e) => setRoot(e.target.value)}>
            {root === '' && <option value="">{t('common:loading')}</option>}
            {roots.map((r) => (
              <option key={r.path} value={r.path} title={r.path}>
                {rootLabel(r, t)}
              </option>
            ))}
          </select>
          <button type="button" className="btn" disabled={busy} onClick={onBrowse}>
            <FolderOpen size={16} aria-hidden /> {t('storage:browse')}
          </button>
        </div>
      </div>
      <div className="field">
        <label htmlFor="dup-size">{t('duplicates:minSize')}</label>
        <select id="dup-size" className="input" value={d.minSizeKB} disabled={busy} onChange={(e) => d.setMinSize(Number(e.target.value))}>
          {MIN_SIZE_CHOICES_KB.map((kb) => (
            <option key={kb} value={kb}>
              {sizeChoice(kb, t, i18n.language)}
            </option>
          ))}
        </select>
      </div>
      <div className="field end">
        {d.scanState === 'scanning' ? (
          <button type="button" className="btn" onClick={() => void d.cancel()}>
            {t('duplicates:cancel')}
          </button>
        ) : (
          <button type="button" className="btn primary" disabled={!root || busy} onClick={() => void d.scan(root)}>
            <Search size={16} aria-hidden /> {t('duplicates:scan')}
          </button>
        )}
      </div>
      {root && (
        <div className="rootpath dim" title={root}>
          {root}
        </div>
      )}
    </section>
  );
}

function Status() {
  const { t } = useT();
  const s = useDuplicates();
  if (s.scanState === 'scanning') {
    const p = s.progress;
    return (
      <div className="card scanstatus" role="status">
        <LoaderCircle size={20} className="spin" style={{ color: 'var(--accent)' }} aria-hidden />
        <div>
          <div>{t('duplicates:scanning')}</div>
          <div className="dim num">
            {p.phase === 'compare' ? t('duplicates:progressCompare', { done: p.done.toLocaleString(), total: p.total.toLocaleString() }) : t('duplicates:progressWalk', { entries: p.entries.toLocaleString() })}
          </div>
        </div>
      </div>
    );
  }
  if (s.scanState === 'error')
    return (
      <div className="notice error" role="alert">
        <TriangleAlert size={16} aria-hidden />
        <span>
          <strong>{t('duplicates:scanFailed')}</strong> · {s.scanError}
        </span>
      </div>
    );
  if (s.scanState === 'cancelled')
    return (
      <p className="notice" role="status">
        {t('duplicates:scanCancelled')}
      </p>
    );
  if (s.scanState === 'idle')
    return (
      <div className="card emptystate">
        <Copy size={32} strokeWidth={1.5} style={{ color: 'var(--accent)' }} aria-hidden />
        <p className="dim">{t('duplicates:startHint')}</p>
      </div>
    );
  return null;
}

// One line of the list: a section title, a set's title, or one copy.
type Line =
  | { kind: 'section'; key: string; title: string }
  | { kind: 'set'; key: string; set: DuplicateSet }
  | { kind: 'copy'; key: string; set: DuplicateSet; copy: DuplicateCopy; kept: boolean };

function linesOf(folders: DuplicateSet[], files: DuplicateSet[], t: T): Line[] {
  const out: Line[] = [];
  const add = (sets: DuplicateSet[], kind: 'folder' | 'file') => {
    if (sets.length === 0) return;
    out.push({ kind: 'section', key: `section:${kind}`, title: t(kind === 'folder' ? 'duplicates:folders' : 'duplicates:files') });
    for (const set of sets) {
      out.push({ kind: 'set', key: `set:${set.copies[0].path}`, set });
      set.copies.forEach((copy, i) => out.push({ kind: 'copy', key: `copy:${copy.path}`, set, copy, kept: i === 0 }));
    }
  };
  add(folders, 'folder');
  add(files, 'file');
  return out;
}

// Controls per line: a kept copy can only be shown in its folder; another
// copy can also be picked.
const widthOf = (l: Line) => (l.kind !== 'copy' ? 0 : l.kept ? 1 : 2);

function List({ lines }: { lines: Line[] }) {
  const { t, i18n } = useT();
  const selected = useDuplicates((s) => s.selected);
  const toggle = useDuplicates((s) => s.toggle);
  const root = useDuplicates((s) => s.scannedRoot);
  const grid = useRef<HTMLDivElement>(null);
  const widths = useMemo(() => lines.map(widthOf), [lines]);
  const [focus, setFocus] = useState({ row: 0, col: 0 });
  // The one control reachable with Tab: the last one used, or the first
  // control of the list when that one went away.
  const at = useMemo(() => {
    if (widths[focus.row] > 0) return { row: focus.row, col: Math.min(focus.col, widths[focus.row] - 1) };
    const row = widths.findIndex((w) => w > 0);
    return { row: Math.max(row, 0), col: 0 };
  }, [widths, focus]);
  const moved = useRef(false);
  useEffect(() => {
    if (!moved.current) return;
    moved.current = false;
    grid.current?.querySelector<HTMLElement>(`[data-cell="${at.row}:${at.col}"]`)?.focus();
  }, [at]);
  const onKeyDown = (e: KeyboardEvent) => {
    const next = moveFocus(widths, at, e.key);
    if (!next) return;
    e.preventDefault();
    moved.current = true;
    setFocus(next);
  };
  const cell = (row: number, col: number) => ({
    'data-cell': `${row}:${col}`,
    tabIndex: row === at.row && col === at.col ? 0 : -1,
    onFocus: () => setFocus({ row, col }),
  });
  const date = useMemo(() => new Intl.DateTimeFormat(i18n.language, { dateStyle: 'medium' }), [i18n.language]);
  return (
    <div className="card duplist" role="grid" aria-label={t('duplicates:list')} ref={grid} onKeyDown={onKeyDown}>
      {lines.map((line, row) => {
        if (line.kind === 'section')
          return (
            <div key={line.key} role="row" className="dsection">
              <span role="columnheader" aria-colspan={4}>
                {line.title}
              </span>
            </div>
          );
        if (line.kind === 'set') {
          const s = line.set;
          const Icon = s.kind === 'folder' ? Folder : FileIcon;
          return (
            <div key={line.key} role="row" className="dset">
              <span role="gridcell" aria-colspan={4} className="dset-title">
                <Icon size={16} className="dim" aria-hidden />
                <strong className="name">{baseName(s.copies[0].path)}</strong>
                <span className="dim num">
                  {t('duplicates:setInfo', { count: s.copies.length, size: formatSize(s.size, i18n.language) })}
                  {s.kind === 'folder' && ` · ${t('duplicates:folderFiles', { count: s.files })}`}
                </span>
              </span>
            </div>
          );
        }
        const { copy, kept } = line;
        const name = baseName(copy.path);
        const where = folderIn(copy.path, root);
        const modified = copy.modifiedAt ? Date.parse(copy.modifiedAt) : NaN;
        const isSel = !kept && selected.has(copy.path);
        return (
          <div key={line.key} role="row" className={`dcopy${kept ? ' kept' : ''}${isSel ? ' sel' : ''}`} aria-selected={kept ? undefined : isSel}>
            <span role="gridcell" className="c-check">
              {kept ? null : <input type="checkbox" className="checkbox" checked={isSel} aria-label={t('duplicates:select', { name: copy.relativePath || name })} onChange={(e) => toggle(copy.path, e.target.checked)} {...cell(row, 0)} />}
            </span>
            <span role="gridcell" className="c-name" title={copy.path}>
              <span className="two">
                <span className="name">
                  {name}
                  {kept && <span className="badge kept-badge">{t('duplicates:kept')}</span>}
                </span>
                {where && <span className="dim sub">{where}</span>}
              </span>
            </span>
            <span role="gridcell" className="c-date num dim">
              {Number.isNaN(modified) ? '—' : date.format(modified)}
            </span>
            <span role="gridcell" className="c-act">
              <button
                type="button"
                className="iconbtn small"
                aria-label={t('duplicates:reveal', { name: copy.relativePath || name })}
                title={t('duplicates:reveal', { name: copy.relativePath || name })}
                onClick={() => void call('RevealPath', copy.path).catch(() => {})}
                {...cell(row, kept ? 0 : 1)}
              >
                <FolderSearch size={16} aria-hidden />
              </button>
            </span>
          </div>
        );
      })}
    </div>
  );
}

function Outcomes({ outcomes }: { outcomes: CopyOutcome[] }) {
  const { t } = useT();
  const stayed = outcomes.filter((o) => !o.ok);
  if (stayed.length === 0) return null;
  return (
    <div className="notice error dupstayed" role="alert">
      <TriangleAlert size={16} aria-hidden />
      <div>
        <strong>{t('duplicates:stayedTitle', { count: stayed.length })}</strong>
        <ul>
          {stayed.map((o) => (
            <li key={o.path}>
              <span className="path">{o.path}</span> — {t(`duplicates:reason.${o.reason ?? 'failed'}`, { error: o.error ?? '' })}
            </li>
          ))}
        </ul>
      </div>
      <button type="button" className="btn flat" onClick={() => useDuplicates.getState().clearOutcomes()}>
        {t('duplicates:dismiss')}
      </button>
    </div>
  );
}

function Results() {
  const { t, i18n } = useT();
  const toast = useUI((u) => u.toast);
  const result = useDuplicates((s) => s.result);
  const selected = useDuplicates((s) => s.selected);
  const trashing = useDuplicates((s) => s.trashing);
  const outcomes = useDuplicates((s) => s.outcomes);
  const scanState = useDuplicates((s) => s.scanState);
  const [confirm, setConfirm] = useState(false);
  const lines = useMemo(() => linesOf(result.folders, result.files, t), [result, t]);
  const sum = totals(result);
  const sel = selectedCopies(result, selected);
  const removable = useMemo(() => removableCopies(result), [result]);
  const trashSelected = async () => {
    setConfirm(false);
    const out = await useDuplicates.getState().trash(sel.paths);
    const ok = out.filter((o) => o.ok).length;
    const failed = out.length - ok;
    if (ok > 0) toast({ kind: 'info', title: t('duplicates:trashedToast', { count: ok }) });
    if (failed > 0) toast({ kind: 'error', title: t('duplicates:trashFailed', { count: failed }) });
  };
  if (scanState !== 'done') return <Outcomes outcomes={outcomes} />;
  const unreadable = result.unreadable.length > 0 && (
    <p className="notice dim" role="note">
      {t('duplicates:unreadable', { count: result.unreadable.length })}
    </p>
  );
  if (lines.length === 0)
    return (
      <>
        <Outcomes outcomes={outcomes} />
        <div className="card emptystate">
          <Copy size={32} strokeWidth={1.5} className="dim" aria-hidden />
          <p className="dim">{t('duplicates:noResults')}</p>
        </div>
        {unreadable}
      </>
    );
  const allState = sel.paths.length === 0 ? 'unchecked' : sel.paths.length === removable.length ? 'checked' : 'mixed';
  return (
    <>
      <Outcomes outcomes={outcomes} />
      <div className="resulthead">
        <strong className="num">{t('duplicates:summary', { count: sum.sets, size: formatSize(sum.size, i18n.language) })}</strong>
        <label className="dup-all">
          <Checkbox state={allState} label={t('duplicates:selectAll')} onChange={(on) => useDuplicates.getState().setSelection(on ? removable : [])} />
          <span aria-hidden>{t('duplicates:selectAll')}</span>
        </label>
      </div>
      {unreadable}
      <List lines={lines} />
      {(sel.paths.length > 0 || trashing) && (
        <div className="selbar card" role="status">
          {trashing ? (
            <>
              <LoaderCircle size={16} className="spin" aria-hidden />
              <span className="num">{t('duplicates:trashing', { done: trashing.done, total: trashing.total })}</span>
            </>
          ) : (
            <>
              <span className="num">{t('duplicates:selected', { count: sel.paths.length, size: formatSize(sel.size, i18n.language) })}</span>
              <span className="spacer" />
              <button type="button" className="btn flat" onClick={() => useDuplicates.getState().setSelection([])}>
                {t('duplicates:clearSelection')}
              </button>
              <button type="button" className="btn danger" onClick={() => setConfirm(true)}>
                <Trash2 size={16} aria-hidden /> {t('duplicates:trashSelected')}
              </button>
            </>
          )}
        </div>
      )}
      <ConfirmDialog
        open={confirm}
        title={t('duplicates:confirmTitle', { count: sel.paths.length })}
        confirm={t('duplicates:trashSelected')}
        cancel={t('common:cancel')}
        danger
        focus="cancel"
        onCancel={() => setConfirm(false)}
        onConfirm={() => void trashSelected()}
      >
        <p>{t('duplicates:confirmDesc', { size: formatSize(sel.size, i18n.language) })}</p>
      </ConfirmDialog>
    </>
  );
}

export function DuplicatesView({ onBrowse }: { onBrowse(): void }) {
  const { t } = useT();
  return (
    <div id="storage-view-panel" role="tabpanel" aria-labelledby="storage-view-duplicates" className="dupview">
      <p className="intro dim">{t('duplicates:intro')}</p>
      <Controls onBrowse={onBrowse} />
      <Status />
      <Results />
    </div>
  );
}
