import './storage.css';
import { useRovingRows } from '../../ui/roving';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';
import { useVirtualizer } from '@tanstack/react-virtual';
import { Disc3, FileArchive, FileText, FileVideo, File as FileIcon, FolderOpen, FolderSearch, HardDrive, LoaderCircle, Package, Search, Trash2, TriangleAlert } from 'lucide-react';
import { call, isDesktop } from '../../lib/bridge/bridge';
import {
  AGE_CHOICES,
  CATEGORIES,
  categoryCounts,
  categoryOf,
  filterByCategory,
  formatSize,
  knownRootType,
  parentFolder,
  selectionTotals,
  SIZE_CHOICES,
  totalSize,
  type Category,
  type LargeFileItem,
  type QuickRoot,
} from '../../core/files';
import { useStorage } from '../../stores/storage';
import { useUI } from '../../stores/ui';
import { Checkbox } from '../../ui/Checkbox';
import { ConfirmDialog } from '../../ui/Dialog';
import { PathPrompt } from '../../ui/PathPrompt';
import { useDuplicates } from '../../stores/duplicates';
import { DuplicatesView, ViewSwitch } from './DuplicatesView';

const NS = ['storage', 'common', 'archive'] as const;
function useT() {
  return useTranslation(NS);
}
type T = TFunction<typeof NS>;

const CAT_KEY = {
  all: 'storage:catAll',
  installer: 'storage:catInstaller',
  archive: 'storage:catArchive',
  video: 'storage:catVideo',
  virtual_disk: 'storage:catVirtualDisk',
  document: 'storage:catDocument',
  other: 'storage:catOther',
} as const;

const CAT_ICON = { installer: Package, archive: FileArchive, video: FileVideo, virtual_disk: Disc3, document: FileText, other: FileIcon } as const;

// Suggested roots are named by their kind in the interface's language;
// folders the user added show their path.
export function rootLabel(root: QuickRoot, t: T): string {
  const type = knownRootType(root.type);
  if (type) return t(`storage:root.${type}`);
  return root.path;
}

const ROW = 48;

function sizeLabel(mb: number, lang: string) {
  return formatSize(mb * 1024 * 1024, lang);
}

function Controls({ onBrowse }: { onBrowse(): void }) {
  const { t, i18n } = useT();
  const s = useStorage();
  const scanning = s.scanState === 'scanning';
  return (
    <section className="card storage-controls" aria-label={t('storage:folder')}>
      <div className="field grow">
        <label htmlFor="storage-root">{t('storage:folder')}</label>
        <div className="inline">
          <select id="storage-root" className="input" value={s.root} disabled={scanning} onChange={(e) => s.setRoot(e.target.value)}>
            {s.root === '' && <option value="">{t('common:loading')}</option>}
            {s.roots.map((r) => (
              <option key={r.path} value={r.path} title={r.path}>
                {rootLabel(r, t)}
              </option>
            ))}
          </select>
          <button type="button" className="btn" disabled={scanning} onClick={onBrowse}>
            <FolderOpen size={16} aria-hidden /> {t('storage:browse')}
          </button>
        </div>
      </div>
      <div className="field">
        <label htmlFor="storage-size">{t('storage:minSize')}</label>
        <select id="storage-size" className="input" value={s.minSizeMB} disabled={scanning} onChange={(e) => s.setFilters({ minSizeMB: Number(e.target.value) })}>
          {SIZE_CHOICES.map((mb) => (
            <option key={mb} value={mb}>
              {sizeLabel(mb, i18n.language)}
            </option>
          ))}
        </select>
      </div>
      <div className="field">
        <label htmlFor="storage-age">{t('storage:age')}</label>
        <select id="storage-age" className="input" value={s.ageDays} disabled={scanning} onChange={(e) => s.setFilters({ ageDays: Number(e.target.value) })}>
          {AGE_CHOICES.map((d) => (
            <option key={d} value={d}>
              {d === 0 ? t('storage:ageAny') : t('storage:ageDays', { count: d })}
            </option>
          ))}
        </select>
      </div>
      <div className="field end">
        {scanning ? (
          <button type="button" className="btn" onClick={() => void s.cancel()}>
            {t('storage:cancel')}
          </button>
        ) : (
          <button type="button" className="btn primary" disabled={!s.root} onClick={() => void s.scan()}>
            <Search size={16} aria-hidden /> {t('storage:scan')}
          </button>
        )}
      </div>
      {s.root && (
        <div className="rootpath dim" title={s.root}>
          {s.root}
        </div>
      )}
    </section>
  );
}

function Chips({ items }: { items: LargeFileItem[] }) {
  const { t } = useT();
  const category = useStorage((s) => s.category);
  const setCategory = useStorage((s) => s.setCategory);
  const counts = categoryCounts(items);
  return (
    <div className="chips" role="group" aria-label={t('storage:categories')}>
      {CATEGORIES.filter((c) => c === 'all' || counts[c] > 0 || c === category).map((c: Category) => (
        <button key={c} type="button" className="chip" aria-pressed={category === c} onClick={() => setCategory(c)}>
          {t(CAT_KEY[c])} <span className="num">{counts[c]}</span>
        </button>
      ))}
    </div>
  );
}

function Table({ items, onTrashOne }: { items: LargeFileItem[]; onTrashOne(item: LargeFileItem): void }) {
  const { t, i18n } = useT();
  const selected = useStorage((s) => s.selected);
  const toggle = useStorage((s) => s.toggle);
  const setSelection = useStorage((s) => s.setSelection);
  const scannedRoot = useStorage((s) => s.scannedRoot);
  const busy = useStorage((s) => s.trashing !== null);
  const scroller = useRef<HTMLDivElement>(null);
  const rows = useVirtualizer({ count: items.length, getScrollElement: () => scroller.current, estimateSize: () => ROW, overscan: 8 });
  const keys = useRovingRows(scroller, items.length, (i) => rows.scrollToIndex(i, { align: 'auto' }));
  const shown = selectionTotals(items, selected).count;
  const all = shown === 0 ? 'unchecked' : shown === items.length ? 'checked' : 'mixed';
  const date = useMemo(() => new Intl.DateTimeFormat(i18n.language, { dateStyle: 'medium' }), [i18n.language]);
  const folderOf = (p: string) => {
    const dir = parentFolder(p);
    const root = scannedRoot.replace(/\/+$/, '');
    if (dir === root) return '';
    return dir.startsWith(`${root}/`) ? dir.slice(root.length + 1) : dir;
  };
  return (
    <div className="card ftable" role="table" aria-label={t('storage:heading')} aria-rowcount={items.length + 1}>
      <div className="frow fhead" role="row">
        <span role="columnheader" className="c-check">
          <Checkbox
            state={all}
            label={t('storage:selectAll')}
            onChange={(on) => {
              const visible = new Set(items.map((i) => i.path));
              const rest = [...selected].filter((p) => !visible.has(p));
              setSelection(on ? [...rest, ...visible] : rest);
            }}
          />
        </span>
        <span role="columnheader" className="c-name">
          {t('storage:colName')}
        </span>
        <span role="columnheader" className="c-size">
          {t('storage:colSize')}
        </span>
        <span role="columnheader" className="c-date">
          {t('storage:colModified')}
        </span>
        <span role="columnheader" className="c-act">
          <span className="sr-only">{t('storage:colActions')}</span>
        </span>
      </div>
      <div className="fscroll" ref={scroller} {...keys} style={{ height: Math.min(items.length * ROW, 520) || ROW }}>
        <div role="rowgroup" style={{ height: rows.getTotalSize(), position: 'relative' }}>
          {rows.getVirtualItems().map((v) => {
            const item = items[v.index];
            const Icon = CAT_ICON[categoryOf(item)];
            const folder = folderOf(item.path);
            const modified = Date.parse(item.modifiedAt);
            return (
              <div key={item.path} role="row" data-row={v.index} aria-rowindex={v.index + 2} className={`frow${selected.has(item.path) ? ' sel' : ''}`} style={{ transform: `translateY(${v.start}px)`, height: ROW }}>
                <span role="cell" className="c-check">
                  <Checkbox state={selected.has(item.path) ? 'checked' : 'unchecked'} label={t('storage:select', { name: item.name })} onChange={(on) => toggle(item.path, on)} />
                </span>
                <span role="cell" className="c-name" title={item.path}>
                  <Icon size={16} className="dim" aria-hidden />
                  <span className="two">
                    <span className="name">{item.name}</span>
                    {folder && <span className="dim sub">{folder}</span>}
                  </span>
                </span>
                <span role="cell" className="c-size num">
                  {formatSize(item.size, i18n.language)}
                </span>
                <span role="cell" className="c-date num dim">
                  {Number.isNaN(modified) ? '—' : date.format(modified)}
                </span>
                <span role="cell" className="c-act">
                  <button type="button" className="iconbtn small" aria-label={t('storage:reveal', { name: item.name })} title={t('storage:reveal', { name: item.name })} onClick={() => void call('RevealPath', item.path).catch(() => {})}>
                    <FolderSearch size={16} aria-hidden />
                  </button>
                  <button type="button" className="iconbtn small danger" disabled={busy} aria-label={t('storage:trashOne', { name: item.name })} title={t('storage:trashOne', { name: item.name })} onClick={() => onTrashOne(item)}>
                    <Trash2 size={16} aria-hidden />
                  </button>
                </span>
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}

function Results() {
  const { t, i18n } = useT();
  const toast = useUI((u) => u.toast);
  const items = useStorage((s) => s.items);
  const category = useStorage((s) => s.category);
  const selected = useStorage((s) => s.selected);
  const trashing = useStorage((s) => s.trashing);
  const scanState = useStorage((s) => s.scanState);
  const minSizeMB = useStorage((s) => s.minSizeMB);
  const [confirm, setConfirm] = useState(false);
  const shown = useMemo(() => filterByCategory(items, category), [items, category]);
  const sel = selectionTotals(items, selected);
  const report = (r: { succeeded: number; failed: number; errors: string[] }) => {
    if (r.succeeded > 0) toast({ kind: 'info', title: t('storage:trashedToast', { count: r.succeeded }) });
    if (r.failed > 0) toast({ kind: 'error', title: t('storage:trashFailed', { count: r.failed }), body: r.errors.slice(0, 3).join('\n') });
  };
  const trashSelected = async () => {
    setConfirm(false);
    const paths = items.filter((i) => selected.has(i.path)).map((i) => i.path);
    report(await useStorage.getState().trash(paths));
  };
  const trashOne = async (item: LargeFileItem) => report(await useStorage.getState().trash([item.path]));
  if (items.length === 0) {
    if (scanState !== 'done' && scanState !== 'cancelled') return null;
    return (
      <div className="card emptystate">
        <HardDrive size={32} strokeWidth={1.5} className="dim" aria-hidden />
        <p className="dim">{t('storage:noResults', { size: sizeLabel(minSizeMB, i18n.language) })}</p>
      </div>
    );
  }
  return (
    <>
      <div className="resulthead">
        <strong className="num">{t('storage:summary', { count: items.length, size: formatSize(totalSize(items), i18n.language) })}</strong>
        <Chips items={items} />
      </div>
      <Table items={shown} onTrashOne={(item) => void trashOne(item)} />
      {(sel.count > 0 || trashing) && (
        <div className="selbar card" role="status">
          {trashing ? (
            <>
              <LoaderCircle size={16} className="spin" aria-hidden />
              <span className="num">{t('storage:trashing', { done: trashing.done, total: trashing.total })}</span>
            </>
          ) : (
            <>
              <span className="num">{t('storage:selected', { count: sel.count, size: formatSize(sel.size, i18n.language) })}</span>
              <span className="spacer" />
              <button type="button" className="btn flat" onClick={() => useStorage.getState().setSelection([])}>
                {t('storage:clearSelection')}
              </button>
              <button type="button" className="btn danger" onClick={() => setConfirm(true)}>
                <Trash2 size={16} aria-hidden /> {t('storage:trashSelected')}
              </button>
            </>
          )}
        </div>
      )}
      <ConfirmDialog
        open={confirm}
        title={t('storage:confirmTitle', { count: sel.count })}
        confirm={t('storage:trashSelected')}
        cancel={t('common:cancel')}
        danger
        focus="cancel"
        onCancel={() => setConfirm(false)}
        onConfirm={() => void trashSelected()}
      >
        <p>{t('storage:confirmDesc', { size: formatSize(sel.size, i18n.language) })}</p>
      </ConfirmDialog>
    </>
  );
}

function Status() {
  const { t } = useT();
  const s = useStorage();
  if (s.scanState === 'scanning')
    return (
      <div className="card scanstatus" role="status">
        <LoaderCircle size={20} className="spin" style={{ color: 'var(--accent)' }} aria-hidden />
        <div>
          <div>{t('storage:scanning')}</div>
          <div className="dim num">{t('storage:scanChecked', { count: s.progress.scanned })} · {t('storage:scanFound', { count: s.progress.found })}</div>
        </div>
      </div>
    );
  if (s.scanState === 'error')
    return (
      <div className="notice error" role="alert">
        <TriangleAlert size={16} aria-hidden />
        <span>
          <strong>{t('storage:scanFailed')}</strong> · {s.scanError}
        </span>
      </div>
    );
  if (s.scanState === 'cancelled')
    return (
      <p className="notice" role="status">
        {t('storage:scanCancelled')}
      </p>
    );
  if (s.scanState === 'idle')
    return (
      <div className="card emptystate">
        <HardDrive size={32} strokeWidth={1.5} style={{ color: 'var(--accent)' }} aria-hidden />
        <p className="dim">{t('storage:startHint')}</p>
      </div>
    );
  return null;
}

export function StorageScreen() {
  const { t } = useT();
  const [asking, setAsking] = useState(false);
  const pending = useStorage((s) => s.pendingIntent);
  const view = useDuplicates((s) => s.view);
  useEffect(() => {
    const st = useStorage.getState();
    if (!st.rootsLoaded) void st.loadRoots();
  }, []);
  // A storage request (from the command line or a second launch) may have
  // come in before this screen was drawn; it is taken now.
  useEffect(() => {
    if (!pending) return;
    useDuplicates.getState().setView('large');
    void useStorage.getState().takeIntent();
  }, [pending]);
  const browse = async () => {
    let path = '';
    try {
      path = await call<string>('OpenFolderDialog');
    } catch {
      path = '';
    }
    if (typeof path === 'string' && path !== '') useStorage.getState().addRoot(path);
    else if (!isDesktop()) setAsking(true);
  };
  return (
    <div className="page storage">
      <ViewSwitch />
      {view === 'duplicates' ? (
        <DuplicatesView onBrowse={() => void browse()} />
      ) : (
        <div id="storage-view-panel" role="tabpanel" aria-labelledby="storage-view-large">
          <p className="intro dim">{t('storage:intro')}</p>
          <Controls onBrowse={() => void browse()} />
          <Status />
          <Results />
        </div>
      )}
      <PathPrompt
        open={asking}
        title={t('storage:otherFolderTitle')}
        label={t('archive:pathLabel')}
        placeholder={t('archive:folderPathPlaceholder')}
        submit={t('archive:useFolder')}
        cancel={t('common:cancel')}
        onSubmit={(p) => {
          setAsking(false);
          useStorage.getState().addRoot(p);
        }}
        onCancel={() => setAsking(false)}
      />
    </div>
  );
}
