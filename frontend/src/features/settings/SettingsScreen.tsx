import { useEffect, useRef, useState } from 'react';
import { ChevronDown, ChevronRight, Download, FolderOpen, Loader2, RefreshCw, X } from 'lucide-react';
import { useTexts } from '../texts';
import { call, isDesktop } from '../../lib/bridge/bridge';
import { errorText, errorTextForCode } from '../../core/errors';
import { isWebAddress, modelOptions, type ModelItem } from '../../core/account';
import { normalizeLanguage, type ThemeChoice } from '../../core/locale';
import type { Config, TidyFolderOption } from '../../core/types';
import { translator } from '../../lib/i18n/i18n';
import { useSettings } from '../../stores/settings';
import { useUI } from '../../stores/ui';
import { Section, SettingRow, Switch, Tabs } from '../../ui/Controls';
import { WatchFolders } from '../watch/WatchFolders';
import './settings.css';

type Tab = 'general' | 'tray' | 'tidy' | 'about';

const update = (fields: Partial<Config>) => void useSettings.getState().update(fields);
const str = (v: unknown, fallback = '') => (typeof v === 'string' ? v : fallback);

function GeneralTab() {
  const { t, i18n } = useTexts();
  const theme = useUI((s) => s.theme);
  const lang = normalizeLanguage(i18n.language);
  return (
    <Section title={t('settings:catGeneral')}>
      <SettingRow title={t('settings:language')} desc={t('settings:languageDesc')} htmlFor="set-lang">
        <select id="set-lang" className="input" value={lang} onChange={(e) => void useSettings.getState().setLocale(e.target.value)}>
          <option value="en">English</option>
          <option value="zh-CN">简体中文</option>
        </select>
      </SettingRow>
      <SettingRow title={t('settings:theme')} htmlFor="set-theme">
        <select id="set-theme" className="input" value={theme} onChange={(e) => void useSettings.getState().setTheme(e.target.value as ThemeChoice)}>
          <option value="light">{t('settings:themeLight')}</option>
          <option value="dark">{t('settings:themeDark')}</option>
          <option value="system">{t('settings:themeSystem')}</option>
        </select>
      </SettingRow>
    </Section>
  );
}

function SwitchRow({ id, title, desc, value, onChange }: { id: string; title: string; desc?: string; value: boolean; onChange(v: boolean): void }) {
  return (
    <SettingRow title={title} desc={desc} htmlFor={id}>
      <Switch id={id} checked={value} onChange={onChange} />
    </SettingRow>
  );
}

// A path typed in (browser mode has no open panel) or chosen in the panel.
function FolderField({ value, onChange }: { value: string; onChange(v: string): void }) {
  const { t } = useTexts();
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  const commit = () => {
    const v = text.trim();
    if (v !== value) onChange(v);
  };
  const choose = async () => {
    let picked = '';
    try {
      picked = (await call<string>('OpenFolderDialog')) ?? '';
    } catch {
      picked = '';
    }
    if (picked) onChange(picked);
  };
  return (
    <div className="folderfield">
      <input
        id="set-default-folder"
        className="input"
        value={text}
        placeholder={t('settingsPage:notSet')}
        spellCheck={false}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter') commit();
        }}
      />
      {isDesktop() && (
        <button type="button" className="btn" onClick={() => void choose()}>
          <FolderOpen size={16} aria-hidden /> {t('settings:chooseFolder')}
        </button>
      )}
      <button type="button" className="btn" disabled={value === '' && text === ''} onClick={() => onChange('')}>
        <X size={16} aria-hidden /> {t('settings:clearFolder')}
      </button>
    </div>
  );
}

function TrayTab({ cfg }: { cfg: Config }) {
  const { t } = useTexts();
  return (
    <Section title={t('settings:catTray')}>
      <SwitchRow id="set-close-tray" title={t('settings:closeToTray')} desc={t('settings:closeToTrayDesc')} value={cfg.closeToTray === true} onChange={(v) => update({ closeToTray: v })} />
      <SwitchRow id="set-login" title={t('settings:launchAtLogin')} desc={t('settings:launchAtLoginDesc')} value={cfg.launchAtLogin === true} onChange={(v) => update({ launchAtLogin: v })} />
      <SwitchRow id="set-context" title={t('settings:contextMenu')} desc={t('settings:contextMenuDesc')} value={cfg.contextMenuEnabled === true} onChange={(v) => update({ contextMenuEnabled: v })} />
      <SettingRow title={t('settings:defaultFolder')} desc={t('settings:defaultFolderDesc')} htmlFor="set-default-folder">
        <FolderField value={str(cfg.trayDefaultFolder)} onChange={(v) => update({ trayDefaultFolder: v })} />
      </SettingRow>
      <SwitchRow id="set-auto-apply" title={t('settings:trayAutoApply')} desc={t('settings:trayAutoApplyDesc')} value={cfg.trayAutoApply === true} onChange={(v) => update({ trayAutoApply: v })} />
      {/* The Dock exists only on macOS; elsewhere the switch would do nothing. */}
      {isMac() && (
        <SwitchRow id="set-hide-dock" title={t('settings:hideDock')} desc={t('settings:hideDockDesc')} value={cfg.hideDock === true} onChange={(v) => update({ hideDock: v })} />
      )}
      <SwitchRow id="set-notify" title={t('settings:notifyEnabled')} desc={t('settings:notifyEnabledDesc')} value={cfg.notifyEnabled !== false} onChange={(v) => update({ notifyEnabled: v })} />
      <SwitchRow id="set-pet" title={t('settings:petEnabled')} desc={t('settings:petEnabledDesc')} value={cfg.petEnabled !== false} onChange={(v) => update({ petEnabled: v })} />
    </Section>
  );
}

function ModelPicker({ cfg }: { cfg: Config }) {
  const { t } = useTexts();
  const [models, setModels] = useState<ModelItem[] | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    call<ModelItem[] | null>('ListLarkModels').then(
      (list) => {
        if (!live) return;
        setModels(Array.isArray(list) ? list : []);
        setFailed(false);
      },
      () => {
        if (!live) return;
        setModels([]);
        setFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  const { value, options } = modelOptions(models ?? [], str(cfg.tidyModel), t('settings:currentConfig'));
  const note = models === null ? t('settingsPage:modelsLoading') : failed ? t('settings:aiModelsNeedLogin') : models.length === 0 ? t('settings:aiModelsEmpty') : null;
  return (
    <SettingRow
      title={t('settings:aiProvider')}
      desc={
        <>
          {t('settings:aiProviderDesc')}
          {note && (
            <span className={`model-note${failed ? ' warn' : ''}`} role="status">
              {note}
            </span>
          )}
        </>
      }
      htmlFor="set-model"
    >
      <select id="set-model" className="input" value={value} onChange={(e) => update({ tidyModel: e.target.value })}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </SettingRow>
  );
}

// The folder-name overrides: one field per folder key; typing sets the
// override, clearing the field removes it. Saves once typing pauses.
function FolderNames({ cfg }: { cfg: Config }) {
  const { t } = useTexts();
  const [open, setOpen] = useState(false);
  const [catalog, setCatalog] = useState<TidyFolderOption[] | null>(null);
  const [draft, setDraft] = useState<Record<string, string>>(() => ({ ...((cfg.folderOverrides as Record<string, string> | undefined) ?? {}) }));
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const latest = useRef(draft);
  useEffect(() => {
    if (!open || catalog !== null) return;
    call<TidyFolderOption[] | null>('TidyFolderCatalog').then(
      (list) => setCatalog(Array.isArray(list) ? list : []),
      () => setCatalog([]),
    );
  }, [open, catalog]);
  const flush = () => {
    clearTimeout(timer.current);
    timer.current = undefined;
    const map: Record<string, string> = {};
    for (const [k, v] of Object.entries(latest.current)) if (v.trim() !== '') map[k] = v;
    update({ folderOverrides: map });
  };
  useEffect(() => () => {
    if (timer.current !== undefined) flush();
    // Flushes what is left when the screen closes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const set = (key: string, value: string) => {
    const next = { ...latest.current };
    if (value === '') delete next[key];
    else next[key] = value;
    latest.current = next;
    setDraft(next);
    clearTimeout(timer.current);
    timer.current = setTimeout(flush, 400);
  };
  const count = Object.values(draft).filter((v) => v.trim() !== '').length;
  return (
    <div className="foldernames">
      <button type="button" className="fn-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? <ChevronDown size={16} aria-hidden /> : <ChevronRight size={16} aria-hidden />}
        <span className="stext">
          <span className="stitle">{t('settings:folderOverrides')}</span>
          <span className="sdesc">{t('settings:folderOverridesDesc')}</span>
        </span>
        {count > 0 && <span className="badge">{t('settings:advancedCustomized', { count })}</span>}
      </button>
      {open && (
        <div className="fn-grid">
          {catalog === null ? (
            <p className="dim">{t('common:loading')}</p>
          ) : (
            catalog.map((f) => (
              <div key={f.key} className="fn-row">
                <input
                  className="input"
                  value={draft[f.key] ?? ''}
                  placeholder={f.defaultName}
                  aria-label={t('settings:folderOverrideInputAria', { name: f.defaultName })}
                  onChange={(e) => set(f.key, e.target.value)}
                  onBlur={() => timer.current !== undefined && flush()}
                />
                <span className="dim fn-key">{t('settings:folderOverrideKeyHint', { key: f.key })}</span>
              </div>
            ))
          )}
        </div>
      )}
    </div>
  );
}

function Choice({ name, value, current, title, desc, onPick }: { name: string; value: string; current: string; title: string; desc: string; onPick(v: string): void }) {
  return (
    <label className="choice">
      <input type="radio" name={name} value={value} checked={current === value} onChange={() => onPick(value)} />
      <span>
        <span className="stitle">{title}</span>
        <span className="sdesc" style={{ display: 'block' }}>{desc}</span>
      </span>
    </label>
  );
}

function TidyTab({ cfg }: { cfg: Config }) {
  const { t } = useTexts();
  const mode = str(cfg.tidyMode, 'project_first');
  const collision = str(cfg.collisionPolicy, 'auto_rename');
  const dup = str(cfg.duplicatePolicy, 'keep_all');
  return (
    <>
      <Section title={t('settings:tidyMode')} desc={t('settings:tidyModeDesc')}>
        <div role="radiogroup" aria-label={t('settings:tidyMode')}>
          <Choice name="tidy-mode" value="project_first" current={mode} title={t('settings:tidyModeProject')} desc={t('settings:tidyModeProjectDesc')} onPick={(v) => update({ tidyMode: v })} />
          <Choice name="tidy-mode" value="type_first" current={mode} title={t('settings:tidyModeType')} desc={t('settings:tidyModeTypeDesc')} onPick={(v) => update({ tidyMode: v })} />
          <Choice name="tidy-mode" value="timeline_first" current={mode} title={t('settings:tidyModeTimeline')} desc={t('settings:tidyModeTimelineDesc')} onPick={(v) => update({ tidyMode: v })} />
        </div>
      </Section>
      <Section title={t('settings:sectionScan')} desc={t('settings:sectionScanDesc')}>
        <SwitchRow id="set-hidden" title={t('settings:includeHidden')} desc={t('settings:includeHiddenDesc')} value={cfg.includeHidden === true} onChange={(v) => update({ includeHidden: v })} />
        <SwitchRow id="set-recursive" title={t('settings:recursive')} desc={t('settings:recursiveDesc')} value={cfg.scanRecursive === true} onChange={(v) => update({ scanRecursive: v })} />
      </Section>
      <Section title={t('settings:sectionSafety')} desc={t('settings:sectionSafetyDesc')}>
        <SwitchRow id="set-preview" title={t('settings:alwaysPreview')} desc={t('settings:alwaysPreviewDesc')} value={cfg.previewOnExecute !== false} onChange={(v) => update({ previewOnExecute: v })} />
        <SettingRow
          title={t('settings:collisionPolicy')}
          desc={collision === 'overwrite' ? t('settings:collisionOverwriteDesc') : t('settings:collisionPolicyDesc')}
          danger={collision === 'overwrite'}
          htmlFor="set-collision"
        >
          {collision === 'overwrite' && <span className="badge danger">{t('settingsPage:dangerous')}</span>}
          <select id="set-collision" className="input" value={collision} onChange={(e) => update({ collisionPolicy: e.target.value })}>
            <option value="auto_rename">{t('settings:collisionAutoRename')}</option>
            <option value="skip">{t('settings:collisionSkip')}</option>
            <option value="error">{t('settings:collisionError')}</option>
            <option value="overwrite">{`${t('settings:collisionOverwrite')} ⚠`}</option>
          </select>
        </SettingRow>
        <SettingRow title={t('settings:duplicatePolicy')} desc={t('settings:duplicatePolicyDesc')} htmlFor="set-dup">
          <select id="set-dup" className="input" value={dup} onChange={(e) => update({ duplicatePolicy: e.target.value })}>
            <option value="keep_all">{t('settings:duplicatePolicyKeepAll')}</option>
            <option value="keep">{t('settings:duplicatePolicyKeep')}</option>
            <option value="delete">{t('settings:duplicatePolicyDelete')}</option>
          </select>
        </SettingRow>
        {dup !== 'keep_all' && (
          <>
            <SettingRow title={t('settings:duplicateDetect')} desc={t('settings:duplicateDetectDesc')} htmlFor="set-dup-detect">
              <select id="set-dup-detect" className="input" value={str(cfg.duplicateDetect, 'content')} onChange={(e) => update({ duplicateDetect: e.target.value })}>
                <option value="content">{t('settings:duplicateDetectContent')}</option>
                <option value="name_then_content">{t('settings:duplicateDetectNameThenContent')}</option>
              </select>
            </SettingRow>
            <SettingRow title={t('settings:duplicateKeep')} desc={t('settings:duplicateKeepDesc')} htmlFor="set-dup-keep">
              <select id="set-dup-keep" className="input" value={str(cfg.duplicateKeep, 'newest')} onChange={(e) => update({ duplicateKeep: e.target.value })}>
                <option value="newest">{t('settings:duplicateKeepNewest')}</option>
                <option value="clean_name">{t('settings:duplicateKeepCleanName')}</option>
              </select>
            </SettingRow>
          </>
        )}
      </Section>
      <Section title={t('settings:sectionAI')} desc={t('settings:sectionAIDesc')}>
        <ModelPicker cfg={cfg} />
        <SettingRow title={t('settings:folderLocale')} desc={t('settings:folderLocaleDesc')} htmlFor="set-folder-locale">
          <select id="set-folder-locale" className="input" value={str(cfg.folderLocale)} onChange={(e) => update({ folderLocale: e.target.value })}>
            <option value="">{t('settings:folderLocaleFollow')}</option>
            <option value="zh-CN">{t('settings:folderLocaleZhCN')}</option>
            <option value="zh-TW">{t('settings:folderLocaleZhTW')}</option>
            <option value="en">{t('settings:folderLocaleEn')}</option>
          </select>
        </SettingRow>
        <FolderNames cfg={cfg} />
      </Section>
    </>
  );
}

interface AppInfo {
  name?: string;
  version?: string;
  buildTime?: string;
  platform?: string;
  arch?: string;
  copyright?: string;
  description?: string;
}

interface CheckResult {
  currentVersion?: string;
  updateAvailable?: boolean;
  error?: string;
  release?: { version?: string; downloadUrl?: string; releaseNotes?: string; mandatory?: boolean };
}

// A build without an update-signing key does not update itself; that is said
// as such, not as an unexpected error.
function updateErrorText(error: string): string {
  return /^updates are off\b/.test(error.trim()) ? translator.t('settings:updatesOff') : errorText(error, translator);
}

function isMac(): boolean {
  return typeof navigator !== 'undefined' && /Mac/i.test(navigator.platform || navigator.userAgent);
}

type Check = { state: 'idle' } | { state: 'checking' } | { state: 'done'; result: CheckResult } | { state: 'error'; text: string };

function AboutTab() {
  const { t } = useTexts();
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [check, setCheck] = useState<Check>({ state: 'idle' });
  const [installing, setInstalling] = useState(false);
  useEffect(() => {
    call<AppInfo>('GetAppInfo').then(
      (v) => setInfo(v ?? {}),
      () => setInfo({}),
    );
  }, []);
  const runCheck = async () => {
    setCheck({ state: 'checking' });
    try {
      const result = (await call<CheckResult>('CheckForUpdate')) ?? {};
      if (!result.updateAvailable && typeof result.error === 'string' && result.error !== '') setCheck({ state: 'error', text: updateErrorText(result.error) });
      else setCheck({ state: 'done', result });
    } catch {
      setCheck({ state: 'error', text: errorTextForCode('SERVER_ERROR', translator) });
    }
  };
  const download = async (result: CheckResult) => {
    const url = result.release?.downloadUrl;
    if (url) {
      if (isWebAddress(url)) void call('OpenURL', url).catch(() => {});
      return;
    }
    setInstalling(true);
    try {
      await call('InstallUpdate');
    } catch (err) {
      setCheck({ state: 'error', text: errorText(err, translator) });
    } finally {
      setInstalling(false);
    }
  };
  const platform = info ? [info.platform, info.arch].filter((v) => v).join(' / ') : '';
  return (
    <Section title={t('settings:about')}>
      <div className="about-head">
        <img src="/icon.svg" alt="" width={56} height={56} onError={(e) => (e.currentTarget.style.display = 'none')} />
        <div>
          <div className="about-name">{info?.name || t('common:appName')}</div>
          <div className="dim">{t('settings:appDescription')}</div>
        </div>
      </div>
      <SettingRow title={t('settings:version')}>
        <span className="num" data-testid="app-version">{info?.version || '—'}</span>
      </SettingRow>
      <SettingRow title={t('settings:buildTime')}>
        <span className="num">{info?.buildTime || '—'}</span>
      </SettingRow>
      <SettingRow title={t('settings:platform')}>
        <span className="num">{platform || '—'}</span>
      </SettingRow>
      <SettingRow
        title={t('settings:checkUpdate')}
        desc={
          check.state === 'checking' ? (
            t('settingsPage:checking')
          ) : check.state === 'error' ? (
            <span className="errline" role="alert">{check.text}</span>
          ) : check.state === 'done' ? (
            check.result.updateAvailable ? (
              <span className="okline" role="status">
                {t('settings:updateAvailable')} v{check.result.release?.version ?? ''}
              </span>
            ) : (
              <span role="status">{t('settings:upToDate')}</span>
            )
          ) : undefined
        }
      >
        {check.state === 'done' && check.result.updateAvailable && (
          <button type="button" className="btn primary" disabled={installing} onClick={() => void download(check.result)}>
            {installing ? <Loader2 size={16} className="spin" aria-hidden /> : <Download size={16} aria-hidden />} {t('settings:downloadUpdate')}
          </button>
        )}
        <button type="button" className="btn" disabled={check.state === 'checking'} onClick={() => void runCheck()}>
          {check.state === 'checking' ? <Loader2 size={16} className="spin" aria-hidden /> : <RefreshCw size={16} aria-hidden />} {t('settings:checkUpdate')}
        </button>
      </SettingRow>
      {info?.copyright && <p className="dim about-copy">{info.copyright}</p>}
    </Section>
  );
}

export function SettingsScreen() {
  const { t } = useTexts();
  const [tab, setTab] = useState<Tab>('general');
  const cfg = useSettings((s) => s.config);
  useEffect(() => {
    void useSettings.getState().load();
  }, []);
  return (
    <div className="page settings">
      <p className="dim" style={{ marginTop: 0 }}>{t('settings:pageCopy')}</p>
      <Tabs<Tab>
        label={t('settingsPage:sections')}
        value={tab}
        onChange={setTab}
        tabs={[
          { key: 'general', label: t('settings:catGeneral') },
          { key: 'tray', label: t('settings:catTray') },
          { key: 'tidy', label: t('settings:catFileTidy') },
          { key: 'about', label: t('settings:catAbout') },
        ]}
      >
        {tab === 'general' && (
          <>
            <GeneralTab />
            <WatchFolders />
          </>
        )}
        {tab !== 'general' && tab !== 'about' && cfg === null && <p className="dim">{t('common:loading')}</p>}
        {tab === 'tray' && cfg && <TrayTab cfg={cfg} />}
        {tab === 'tidy' && cfg && <TidyTab cfg={cfg} />}
        {tab === 'about' && <AboutTab />}
      </Tabs>
    </div>
  );
}
