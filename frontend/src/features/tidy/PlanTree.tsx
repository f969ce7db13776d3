import { memo, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { useT } from '../../lib/i18n/i18n';
import { ChevronDown, ChevronRight, File, FileArchive, FileAudio, FileImage, FileText, FileVideo, Sparkles } from 'lucide-react';
import {
  buildTree,
  checkState,
  excludedPerFolder,
  folderOpIds,
  UNSORTED_KEY,
  visibleRows,
  type FolderNode,
  type Row,
} from '../../core/tree';
import { baseName, dirName, isDrop } from '../../core/plan';
import type { TidyOp } from '../../core/types';
import { Checkbox } from '../../ui/Checkbox';
import { useTidy, tidyStore } from '../../stores/session';

const ROW = 32;
const fmt = new Intl.NumberFormat();

function fileIcon(name: string) {
  const ext = name.slice(name.lastIndexOf('.') + 1).toLowerCase();
  if (/^(png|jpe?g|gif|webp|heic|bmp|tiff?|svg|raw|cr2|nef|arw|dng)$/.test(ext)) return FileImage;
  if (/^(mp4|mkv|mov|avi|webm|m4v|wmv|flv|ts|m2ts|rmvb)$/.test(ext)) return FileVideo;
  if (/^(mp3|flac|wav|m4a|ogg|opus|aac|wma|aiff?)$/.test(ext)) return FileAudio;
  if (/^(zip|rar|7z|gz|tgz|tar|xz|bz2|dmg|iso)$/.test(ext)) return FileArchive;
  if (/^(pdf|docx?|xlsx?|pptx?|txt|md|odt|ods|rtf|csv|pages|key|numbers|epub)$/.test(ext)) return FileText;
  return File;
}

export function PlanTree({ ops, unmatched }: { ops: TidyOp[]; unmatched: string[] }) {
  const { t } = useT();
  const excluded = useTidy((s) => s.excluded);
  const tree = useMemo(() => buildTree(ops), [ops]);
  // Top-level folders start expanded; expand all and collapse all act on
  // every node.
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set(tree.roots.map((r) => r.path)));
  const seenRoots = useRef(new Set(tree.roots.map((r) => r.path)));
  const newRoots = tree.roots.filter((r) => !seenRoots.current.has(r.path));
  if (newRoots.length > 0) {
    for (const r of newRoots) seenRoots.current.add(r.path);
    const next = new Set(expanded);
    for (const r of newRoots) next.add(r.path);
    setExpanded(next);
  }
  const rows = useMemo(() => visibleRows(tree, expanded, unmatched), [tree, expanded, unmatched]);
  const perFolder = useMemo(() => excludedPerFolder(tree, excluded), [tree, excluded]);
  const parentRef = useRef<HTMLDivElement>(null);
  const virt = useVirtualizer({ count: rows.length, getScrollElement: () => parentRef.current, estimateSize: () => ROW, overscan: 12 });
  // A new plan takes the focus the finished scan left on the page body.
  useEffect(() => {
    const at = document.activeElement;
    if (!at || at === document.body) parentRef.current?.focus({ preventScroll: true });
  }, []);

  const toggle = useCallback((path: string) => {
    setExpanded((prev) => {
      const next = new Set(prev);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  }, []);
  const expandAll = () => setExpanded(new Set([...tree.folders.keys(), UNSORTED_KEY]));
  const collapseAll = () => setExpanded(new Set());

  // The tree is one Tab stop: the active row moves with the WAI-ARIA tree
  // keys and is announced through aria-activedescendant.
  const [active, setActive] = useState(0);
  const current = Math.min(active, Math.max(0, rows.length - 1));
  const typed = useRef({ text: '', at: 0 });
  const moveTo = (i: number) => {
    const next = Math.max(0, Math.min(rows.length - 1, i));
    setActive(next);
    virt.scrollToIndex(next, { align: 'auto' });
  };
  const rowName = (row: Row): string =>
    row.kind === 'folder' ? row.node.name : row.kind === 'op' ? baseName(row.op.sourceRel) : row.kind === 'unsorted' ? t('tidy:unsorted') : row.name;
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const row = rows[current];
    if (!row || e.altKey || e.ctrlKey || e.metaKey) return;
    const folderPath = row.kind === 'folder' ? row.node.path : row.kind === 'unsorted' ? UNSORTED_KEY : null;
    const open = folderPath !== null && expanded.has(folderPath);
    let handled = true;
    switch (e.key) {
      case 'ArrowDown':
        moveTo(current + 1);
        break;
      case 'ArrowUp':
        moveTo(current - 1);
        break;
      case 'Home':
        moveTo(0);
        break;
      case 'End':
        moveTo(rows.length - 1);
        break;
      case 'ArrowRight':
        if (folderPath !== null && !open) toggle(folderPath);
        else if (folderPath !== null) moveTo(current + 1);
        break;
      case 'ArrowLeft':
        if (folderPath !== null && open) toggle(folderPath);
        else {
          for (let i = current - 1; i >= 0; i--) {
            if (rows[i].depth < row.depth) {
              moveTo(i);
              break;
            }
          }
        }
        break;
      case 'Enter':
        if (folderPath !== null) toggle(folderPath);
        break;
      case ' ':
        if (row.kind === 'op') tidyStore.getState().toggleExcluded(row.op.id);
        else if (row.kind === 'folder') {
          const on = checkState(rowExcluded(row, perFolder), row.node.end - row.node.start) === 'checked';
          tidyStore.getState().setExcluded(folderOpIds(tree, row.node), on);
        }
        break;
      default:
        handled = false;
        if (e.key.length === 1 && e.key !== ' ') {
          // Type-ahead: the next row whose name begins with what was typed.
          const now = Date.now();
          typed.current = { text: (now - typed.current.at < 700 ? typed.current.text : '') + e.key.toLowerCase(), at: now };
          const want = typed.current.text;
          const from = want.length > 1 ? current : current + 1;
          for (let k = 0; k < rows.length; k++) {
            const i = (from + k) % rows.length;
            if (rowName(rows[i]).toLowerCase().startsWith(want)) {
              moveTo(i);
              break;
            }
          }
          handled = true;
        }
    }
    if (handled) e.preventDefault();
  };

  const total = ops.length;
  const allState = checkState(perFolder.get('') ?? 0, total);

  return (
    <section className="card plan" aria-label={t('tidy:suggested')}>
      <div className="plan-head">
        <Checkbox
          state={total === 0 ? 'unchecked' : allState}
          label={allState === 'checked' ? t('tidy:selectNone') : t('tidy:selectAll')}
          onChange={(v) => tidyStore.getState().selectAll(v)}
        />
        <h2>{t('tidy:suggested')}</h2>
        <button type="button" className="btn flat" onClick={expandAll}>
          {t('tidy:expandAll')}
        </button>
        <button type="button" className="btn flat" onClick={collapseAll}>
          {t('tidy:collapseAll')}
        </button>
      </div>
      <div
        className="plan-scroll"
        ref={parentRef}
        role="tree"
        aria-label={t('tidy:planTree')}
        tabIndex={0}
        aria-activedescendant={rows.length > 0 ? `plan-row-${current}` : undefined}
        onKeyDown={onKey}
      >
        <div style={{ height: virt.getTotalSize(), position: 'relative' }}>
          {virt.getVirtualItems().map((v) => (
            <RowView
              key={v.key}
              index={v.index}
              active={v.index === current}
              onPick={setActive}
              row={rows[v.index]}
              top={v.start}
              expanded={expanded}
              excluded={excluded}
              excludedCount={rowExcluded(rows[v.index], perFolder)}
              onToggle={toggle}
              folderIds={(node) => folderOpIds(tree, node)}
            />
          ))}
        </div>
      </div>
    </section>
  );
}

function rowExcluded(row: Row, perFolder: Map<string, number>): number {
  return row.kind === 'folder' ? perFolder.get(row.node.path) ?? 0 : 0;
}

interface RowProps {
  index: number;
  active: boolean;
  onPick(index: number): void;
  row: Row;
  top: number;
  expanded: ReadonlySet<string>;
  excluded: ReadonlySet<string>;
  excludedCount: number;
  onToggle(path: string): void;
  folderIds(node: FolderNode): string[];
}

// What becomes of the files no rule placed: the AI is placing them, or it
// could not and they stay where they are.
function UnsortedHint() {
  const { t } = useT();
  const ai = useTidy((s) => (s.aiEnabled ? s.aiState : 'off'));
  if (ai === 'running') return <>{t('tidy:unmatchedWaitingHint')}</>;
  if (ai === 'error') return <>{t('tidy:unmatchedStayHint')}</>;
  return <>{t('tidy:unsortedHint')}</>;
}

const RowView = memo(function RowView({ index, active, onPick, row, top, expanded, excluded, excludedCount, onToggle, folderIds }: RowProps) {
  const { t } = useT();
  const pad = 8 + row.depth * 20;
  const style = { transform: `translateY(${top}px)`, paddingLeft: pad };
  // Controls inside a row are reached with the tree keys, not with Tab; a
  // click makes the row the active one.
  const item = { id: `plan-row-${index}`, onMouseDown: () => onPick(index) };
  const cls = (base: string) => `${base}${active ? ' active' : ''}`;
  if (row.kind === 'folder') {
    const n = row.node;
    const open = expanded.has(n.path);
    const total = n.end - n.start;
    return (
      <div {...item} className={cls('plan-row folder')} style={style} role="treeitem" aria-expanded={n.unit === undefined ? open : undefined} aria-level={row.depth + 1} aria-selected={active}>
        {n.unit === undefined ? (
          <button type="button" className="chev" tabIndex={-1} aria-label={t(open ? 'tidy:collapseFolder' : 'tidy:expandFolder', { name: n.name })} onClick={() => onToggle(n.path)}>
            {open ? <ChevronDown size={16} aria-hidden /> : <ChevronRight size={16} aria-hidden />}
          </button>
        ) : (
          <span className="chev" aria-hidden />
        )}
        <Checkbox
          state={checkState(excludedCount, total)}
          label={t('tidy:includeFolder', { name: n.name })}
          onChange={(v) => tidyStore.getState().setExcluded(folderIds(n), !v)}
          tabIndex={-1}
        />
        <span className="name" title={n.unit === undefined ? undefined : `${n.unit} → ${n.path}`}>
          {n.name}
        </span>
        {n.unit !== undefined && dirName(n.unit) !== '' && <span className="from">{dirName(n.unit)}/</span>}
        <span className="counts num">
          {n.ruleCount > 0 && <span>{fmt.format(n.ruleCount)}</span>}
          {n.aiCount > 0 && (
            <span className="aic" title={t('tidy:aiCount', { count: n.aiCount })}>
              <Sparkles size={12} aria-hidden />
              {fmt.format(n.aiCount)}
            </span>
          )}
        </span>
      </div>
    );
  }
  if (row.kind === 'op') {
    const op = row.op;
    const name = baseName(op.sourceRel);
    const on = !excluded.has(op.id);
    const Icon = fileIcon(name);
    const from = dirName(op.sourceRel);
    return (
      <div {...item} className={cls(`plan-row${op.conflict ? ' conflict' : ''}`)} style={{ ...style, paddingLeft: pad + 22 }} role="treeitem" aria-level={row.depth + 1} aria-selected={active} aria-checked={on}>
        <Checkbox
          state={on ? 'checked' : 'unchecked'}
          label={t(on ? 'tidy:excludeOp' : 'tidy:includeOp', { file: name })}
          onChange={() => tidyStore.getState().toggleExcluded(op.id)}
          tabIndex={-1}
        />
        <Icon size={16} strokeWidth={1.75} className="ficon" aria-hidden />
        <span className="name" title={`${op.sourceRel} → ${op.targetRel}`}>
          {baseName(op.targetRel) !== name ? `${name} → ${baseName(op.targetRel)}` : name}
        </span>
        {from && <span className="from">{from}/</span>}
        {op.sourceType === 'ai' && <Sparkles size={14} style={{ color: 'var(--ai)' }} aria-label="AI" />}
        {isDrop(op) && (
          <span className="badge warning" title={t('tidy:duplicateNote')}>
            {t('tidy:duplicate')}
          </span>
        )}
      </div>
    );
  }
  if (row.kind === 'unsorted') {
    const open = expanded.has(UNSORTED_KEY);
    return (
      <div {...item} className={cls('plan-row folder')} style={style} role="treeitem" aria-expanded={open} aria-level={1} aria-selected={active}>
        <button type="button" className="chev" tabIndex={-1} aria-label={t(open ? 'tidy:collapseFolder' : 'tidy:expandFolder', { name: t('tidy:unsorted') })} onClick={() => onToggle(UNSORTED_KEY)}>
          {open ? <ChevronDown size={16} aria-hidden /> : <ChevronRight size={16} aria-hidden />}
        </button>
        <span className="name">
          {t('tidy:unsorted')} <span className="dim" style={{ fontWeight: 400, fontSize: 12 }}>· <UnsortedHint /></span>
        </span>
        <span className="counts num">{fmt.format(row.count)}</span>
      </div>
    );
  }
  const Icon = fileIcon(row.name);
  return (
    <div {...item} className={cls('plan-row')} style={{ ...style, paddingLeft: pad + 22 }} role="treeitem" aria-level={2} aria-selected={active}>
      <Icon size={16} strokeWidth={1.75} className="ficon" aria-hidden />
      <span className="name dim">{row.name}</span>
    </div>
  );
});
