import './archive.css';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { CircleCheck, CircleX, FileArchive, FileIcon, FolderOpen, Plus, Sparkles, Trash2, X } from 'lucide-react';
import { call, isDesktop } from '../../lib/bridge/bridge';
import { baseName, firstOutput, isArchivePath, parentFolder, type ArchiveProgress, type ExtractResult } from '../../core/files';
import { busy, useArchive, type ArchiveTab } from '../../stores/archive';
import { tidyStore } from '../../stores/session';
import { navigate } from '../../app/routes';
import { PathPrompt } from '../../ui/PathPrompt';
import { Switch, Tabs } from '../../ui/Controls';

const NS = ['archive', 'common'] as const;
function useT() {
  return useTranslation(NS);
}

type Prompt = 'archives' | 'items' | 'extractDest' | 'compressDest' | null;

// Runs a native open panel; in a browser (no panel, empty answer) the path
// prompt takes over.
async function pick<T>(method: 'OpenArchiveDialog' | 'OpenFilesOrFoldersDialog' | 'OpenFolderDialog', fallback: () => void, take: (v: T) => void, empty: (v: T) => boolean) {
  let v: T;
  try {
    v = await call<T>(method);
  } catch {
    v = (method === 'OpenFolderDialog' ? '' : []) as T;
  }
  if (!empty(v)) take(v);
  else if (!isDesktop()) fallback();
}

function PathList({ paths, icon, empty, label, onRemove, disabled }: { paths: string[]; icon: 'archive' | 'item'; empty: string; label: string; onRemove(p: string): void; disabled: boolean }) {
  const { t } = useT();
  if (paths.length === 0) return <p className="listempty dim">{empty}</p>;
  const Icon = icon === 'archive' ? FileArchive : FileIcon;
  return (
    <ul className="pathlist" aria-label={label}>
      {paths.map((p) => (
        <li key={p}>
          <Icon size={16} className="dim" aria-hidden />
          <span className="name" title={p}>
            {baseName(p)}
          </span>
          <span className="where dim" title={p}>
            {parentFolder(p)}
          </span>
          <button type="button" className="iconbtn small" aria-label={t('archive:remove', { name: baseName(p) })} disabled={disabled} onClick={() => onRemove(p)}>
            <X size={14} aria-hidden />
          </button>
        </li>
      ))}
    </ul>
  );
}

function Destination({
  name,
  legend,
  defaultLabel,
  value,
  disabled,
  onChange,
  onChoose,
}: {
  name: string;
  legend: string;
  defaultLabel: string;
  value: string;
  disabled: boolean;
  onChange(v: string): void;
  onChoose(): void;
}) {
  const { t } = useT();
  const [other, setOther] = useState(value !== '');
  const custom = other || value !== '';
  return (
    <fieldset className="boxrow destrow" disabled={disabled}>
      <legend className="rowtitle">{legend}</legend>
      <div className="radios">
        <label className="radio">
          <input
            type="radio"
            name={name}
            checked={!custom}
            onChange={() => {
              setOther(false);
              onChange('');
            }}
          />
          {defaultLabel}
        </label>
        <label className="radio">
          <input type="radio" name={name} checked={custom} onChange={() => (value ? setOther(true) : onChoose())} />
          {t('archive:destFolder')}
        </label>
        {custom && (
          <span className="chosen">
            <span className={value ? 'path' : 'dim'} title={value}>
              {value || t('archive:noFolder')}
            </span>
            <button type="button" className="btn" onClick={onChoose}>
              <FolderOpen size={16} aria-hidden /> {t('archive:chooseFolder')}
            </button>
          </span>
        )}
      </div>
    </fieldset>
  );
}

function Progress({ p, kind, onCancel }: { p: ArchiveProgress | null; kind: 'extract' | 'compress'; onCancel(): void }) {
  const { t } = useT();
  const pct = p?.percent ?? 0;
  let text: string = t('archive:starting');
  if (p?.file) text = t(kind === 'extract' ? 'archive:extracting' : 'archive:compressing', { current: p.current, total: p.total });
  else if (pct >= 100) text = t('archive:finishing');
  return (
    <div className="runbar card" role="status">
      <div className="runtext">
        <span>{text}</span>
        {p?.file && <span className="dim file">{p.file}</span>}
        <span className="num dim">{pct}%</span>
      </div>
      <div className="progress" role="progressbar" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100} aria-label={text}>
        <div style={{ width: `${pct}%` }} />
      </div>
      <button type="button" className="btn" onClick={onCancel}>
        {t('archive:cancel')}
      </button>
    </div>
  );
}

// A list of entry names; the native side names at most a few dozen, so the
// rest are counted.
function EntryList({ label, names, total }: { label: string; names: string[]; total: number }) {
  const { t } = useT();
  if (names.length === 0) return null;
  return (
    <details className="entrylist">
      <summary>{label}</summary>
      <ul aria-label={label}>
        {names.map((n, i) => (
          <li key={i}>{n}</li>
        ))}
        {total > names.length && <li className="dim">{t('archive:moreEntries', { count: total - names.length })}</li>}
      </ul>
    </details>
  );
}

// What became of an archive's entries: the counts add up to the entries,
// and the skipped and renamed ones are named.
function EntryCounts({ r }: { r: ExtractResult }) {
  const { t } = useT();
  const skipped = r.skipped ?? [];
  const renamed = r.renamed ?? [];
  return (
    <>
      {typeof r.entries === 'number' && (
        <div className="dim sub num entrycounts">
          {t('archive:countEntries', { count: r.entries })} · {t('archive:countExtracted', { count: r.extractedFiles + (r.extractedFolders ?? 0) })} ·{' '}
          <span className={r.failedEntries ? 'err' : undefined}>{t('archive:countFailed', { count: r.failedEntries ?? 0 })}</span> · {t('archive:countSkipped', { count: r.skippedEntries ?? 0 })}
        </div>
      )}
      <EntryList label={t('archive:skippedList', { count: Math.max(skipped.length, r.skippedEntries ?? 0) })} names={skipped} total={r.skippedEntries ?? skipped.length} />
      <EntryList label={t('archive:renamedList', { count: renamed.length })} names={renamed} total={renamed.length} />
    </>
  );
}

function ExtractPanel({ prompt }: { prompt(p: Prompt): void }) {
  const { t } = useT();
  const s = useArchive();
  const running = s.extractState === 'running';
  const locked = busy(s);
  const result = s.extractResult;
  const output = firstOutput(result);
  const add = () => void pick<string[]>('OpenArchiveDialog', () => prompt('archives'), (v) => s.addArchives(v), (v) => !Array.isArray(v) || v.length === 0);
  const chooseDest = () => void pick<string>('OpenFolderDialog', () => prompt('extractDest'), (v) => s.set({ extractDest: v }), (v) => typeof v !== 'string' || v === '');
  return (
    <>
      <section className="card box" aria-labelledby="ex-list">
        <div className="boxhead">
          <h2 id="ex-list">{t('archive:archives')}</h2>
          {s.archives.length > 0 && <span className="badge num">{s.archives.length}</span>}
          <span className="spacer" />
          {s.archives.length > 0 && (
            <button type="button" className="btn flat" disabled={locked} onClick={() => useArchive.setState({ archives: [] })}>
              <Trash2 size={16} aria-hidden /> {t('archive:clearList')}
            </button>
          )}
          <button type="button" className="btn" disabled={locked} onClick={add}>
            <Plus size={16} aria-hidden /> {t('archive:addArchives')}
          </button>
        </div>
        <PathList paths={s.archives} icon="archive" empty={t('archive:archivesEmpty')} label={t('archive:archives')} disabled={locked} onRemove={s.removeArchive} />
      </section>

      <section className="card box">
        <Destination
          name="extract-dest"
          legend={t('archive:destination')}
          defaultLabel={t('archive:destNextTo')}
          value={s.extractDest}
          disabled={locked}
          onChange={(v) => s.set({ extractDest: v })}
          onChoose={chooseDest}
        />
        <div className="boxrow">
          <div className="rowmain">
            <label className="rowtitle" htmlFor="trash-after">
              {t('archive:trashAfter')}
            </label>
            <div className="rowsub dim">{t('archive:trashAfterDesc')}</div>
          </div>
          <Switch id="trash-after" checked={s.trashArchives} disabled={locked} onChange={(v) => s.set({ trashArchives: v })} />
        </div>
      </section>

      {running ? (
        <Progress p={s.extractProgress} kind="extract" onCancel={() => void s.cancel()} />
      ) : (
        <div className="actionbar">
          <button type="button" className="btn primary" disabled={s.archives.length === 0 || locked} onClick={() => void s.extract()}>
            <FileArchive size={16} aria-hidden /> {s.archives.length > 0 ? t('archive:startExtract', { count: s.archives.length }) : t('archive:tabExtract')}
          </button>
        </div>
      )}

      {s.extractState === 'error' && (
        <p className="notice error" role="alert">
          {s.error}
        </p>
      )}
      {s.extractState === 'done' && result && (
        <section className="card box" aria-labelledby="ex-results">
          <div className="boxhead">
            <h2 id="ex-results">{t('archive:results')}</h2>
            <span className="dim num">{t('archive:extractSummary', { succeeded: result.succeeded, failed: result.failed })}</span>
          </div>
          {s.extractCancelled && <p className="boxnote dim">{t('archive:cancelled')}</p>}
          <ul className="results">
            {(result.results ?? []).map((r, i) => {
              const ok = !r.error && r.outputDir !== '';
              return (
                <li key={`${r.archivePath}-${i}`}>
                  {ok ? <CircleCheck size={18} className="ok" aria-label={t('common:done')} /> : <CircleX size={18} className="bad" aria-label={t('archive:failed')} />}
                  <div className="rowmain">
                    <div className="name">{baseName(r.archivePath)}</div>
                    {ok ? (
                      <div className="dim sub" title={r.outputDir}>
                        {r.outputDir} · <span className="num">{t('archive:filesCount', { count: r.extractedFiles })}</span>
                      </div>
                    ) : (
                      <div className="sub err">{r.error}</div>
                    )}
                    <EntryCounts r={r} />
                  </div>
                  {r.outputDir && (
                    <button type="button" className="btn" aria-label={t('archive:openFolder', { name: baseName(r.outputDir) })} onClick={() => void call('OpenDirectory', r.outputDir).catch(() => {})}>
                      <FolderOpen size={16} aria-hidden /> {t('archive:open')}
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
          <div className="boxfoot">
            <button type="button" className="btn flat" onClick={s.clearExtract}>
              {t('archive:newBatch')}
            </button>
            {output && (
              <button
                type="button"
                className="btn primary"
                onClick={() => {
                  navigate('/tidy');
                  void tidyStore.getState().scan(output);
                }}
              >
                <Sparkles size={16} aria-hidden /> {t('archive:tidyOutput')}
              </button>
            )}
          </div>
        </section>
      )}
    </>
  );
}

function CompressPanel({ prompt }: { prompt(p: Prompt): void }) {
  const { t } = useT();
  const s = useArchive();
  const running = s.compressState === 'running';
  const locked = busy(s);
  const result = s.compressResult;
  const add = () => void pick<string[]>('OpenFilesOrFoldersDialog', () => prompt('items'), (v) => s.addSources(v), (v) => !Array.isArray(v) || v.length === 0);
  const chooseDest = () => void pick<string>('OpenFolderDialog', () => prompt('compressDest'), (v) => s.set({ compressDest: v }), (v) => typeof v !== 'string' || v === '');
  const outputs = result?.outputPaths ?? [];
  const errors = result?.errors ?? [];
  return (
    <>
      <fieldset className="modes" disabled={locked}>
        <legend className="sr-only">{t('archive:mode')}</legend>
        {(
          [
            [true, 'archive:modeSeparate', 'archive:modeSeparateDesc'],
            [false, 'archive:modeCombined', 'archive:modeCombinedDesc'],
          ] as const
        ).map(([separate, title, desc]) => (
          <label key={title} className={`modecard card${s.separate === separate ? ' on' : ''}`}>
            <input type="radio" name="compress-mode" checked={s.separate === separate} onChange={() => s.set({ separate })} />
            <span>
              <span className="rowtitle">{t(title)}</span>
              <span className="rowsub dim">{t(desc)}</span>
            </span>
          </label>
        ))}
      </fieldset>

      <section className="card box" aria-labelledby="co-list">
        <div className="boxhead">
          <h2 id="co-list">{t('archive:items')}</h2>
          {s.sources.length > 0 && <span className="badge num">{s.sources.length}</span>}
          <span className="spacer" />
          {s.sources.length > 0 && (
            <button type="button" className="btn flat" disabled={locked} onClick={() => useArchive.setState({ sources: [] })}>
              <Trash2 size={16} aria-hidden /> {t('archive:clearList')}
            </button>
          )}
          <button type="button" className="btn" disabled={locked} onClick={add}>
            <Plus size={16} aria-hidden /> {t('archive:addItems')}
          </button>
        </div>
        <PathList paths={s.sources} icon="item" empty={t('archive:itemsEmpty')} label={t('archive:items')} disabled={locked} onRemove={s.removeSource} />
      </section>

      <section className="card box">
        <Destination
          name="compress-dest"
          legend={t('archive:outputLocation')}
          defaultLabel={t('archive:outNextTo')}
          value={s.compressDest}
          disabled={locked}
          onChange={(v) => s.set({ compressDest: v })}
          onChoose={chooseDest}
        />
      </section>

      {running ? (
        <Progress p={s.compressProgress} kind="compress" onCancel={() => void s.cancel()} />
      ) : (
        <div className="actionbar">
          <button type="button" className="btn primary" disabled={s.sources.length === 0 || locked} onClick={() => void s.compress()}>
            <FileArchive size={16} aria-hidden /> {s.sources.length > 0 ? t('archive:startCompress', { count: s.sources.length }) : t('archive:tabCompress')}
          </button>
        </div>
      )}

      {s.compressState === 'error' && (
        <p className="notice error" role="alert">
          {s.error}
        </p>
      )}
      {s.compressState === 'done' && result && (
        <section className="card box" aria-labelledby="co-results">
          <div className="boxhead">
            <h2 id="co-results">{t('archive:results')}</h2>
            <span className="dim num">
              {t('archive:compressSummary', { count: result.totalArchives })}
              {result.failed > 0 && <> · {t('archive:compressFailed', { count: result.failed })}</>}
            </span>
          </div>
          {s.compressCancelled && <p className="boxnote dim">{t('archive:cancelled')}</p>}
          <ul className="results">
            {outputs.map((p) => (
              <li key={p}>
                <CircleCheck size={18} className="ok" aria-label={t('common:done')} />
                <div className="rowmain">
                  <div className="name">{baseName(p)}</div>
                  <div className="dim sub" title={p}>
                    {parentFolder(p)}
                  </div>
                </div>
              </li>
            ))}
            {errors.map((e, i) => (
              <li key={`e${i}`}>
                <CircleX size={18} className="bad" aria-label={t('archive:failed')} />
                <div className="rowmain">
                  <div className="sub err">{e}</div>
                </div>
              </li>
            ))}
          </ul>
          <div className="boxfoot">
            <button type="button" className="btn flat" onClick={s.clearCompress}>
              {t('archive:newBatch')}
            </button>
            {outputs.length > 0 && (
              <button type="button" className="btn primary" onClick={() => void call('OpenDirectory', parentFolder(outputs[0])).catch(() => {})}>
                <FolderOpen size={16} aria-hidden /> {t('archive:openOutput')}
              </button>
            )}
          </div>
        </section>
      )}
    </>
  );
}

export function ArchiveScreen() {
  const { t } = useT();
  const tab = useArchive((s) => s.tab);
  const setTab = useArchive((s) => s.setTab);
  const [prompt, setPrompt] = useState<Prompt>(null);
  const st = useArchive.getState;
  const close = () => setPrompt(null);
  const take = (path: string) => {
    if (prompt === 'archives') st().addArchives([path]);
    else if (prompt === 'items') st().addSources([path]);
    else if (prompt === 'extractDest') st().set({ extractDest: path });
    else if (prompt === 'compressDest') st().set({ compressDest: path });
    close();
  };
  const tabs: { key: ArchiveTab; label: string }[] = [
    { key: 'extract', label: t('archive:tabExtract') },
    { key: 'compress', label: t('archive:tabCompress') },
  ];
  const folder = prompt === 'extractDest' || prompt === 'compressDest';
  return (
    <div className="page archive">
      <p className="intro dim">{t('archive:intro')}</p>
      <Tabs tabs={tabs} value={tab} label={t('archive:tabs')} onChange={setTab}>
        {tab === 'extract' ? <ExtractPanel prompt={setPrompt} /> : <CompressPanel prompt={setPrompt} />}
      </Tabs>
      <PathPrompt
        open={prompt !== null}
        title={prompt === 'archives' ? t('archive:addArchives') : prompt === 'items' ? t('archive:addItems') : t('archive:chooseFolder')}
        label={t('archive:pathLabel')}
        placeholder={prompt === 'archives' ? t('archive:archivePathPlaceholder') : folder ? t('archive:folderPathPlaceholder') : t('archive:itemPathPlaceholder')}
        submit={folder ? t('archive:useFolder') : t('archive:add')}
        cancel={t('common:cancel')}
        check={prompt === 'archives' ? (p) => (isArchivePath(p) ? null : t('archive:notArchive')) : undefined}
        onSubmit={take}
        onCancel={close}
      />
    </div>
  );
}
