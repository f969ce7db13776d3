import { useEffect } from 'react';
import { useT } from '../../lib/i18n/i18n';
import { normalizeLanguage, type ThemeChoice } from '../../core/locale';
import { useSettings } from '../../stores/settings';
import { useUI } from '../../stores/ui';
import { WatchFolders } from '../watch/WatchFolders';

// The general settings (language and theme); the other settings follow in
// a later version of this screen.
export function GeneralSettings() {
  const { t, i18n } = useT();
  const theme = useUI((s) => s.theme);
  useEffect(() => {
    void useSettings.getState().load();
  }, []);
  const lang = normalizeLanguage(i18n.language);
  return (
    <div className="page">
      <p className="dim" style={{ marginTop: 0 }}>{t('settings:pageCopy')}</p>
      <h2 style={{ fontSize: 14, margin: '0 0 8px' }}>{t('settings:catGeneral')}</h2>
      <div className="card list">
        <div className="item task">
          <div className="main">
            <label htmlFor="set-lang" style={{ fontWeight: 600 }}>{t('settings:language')}</label>
            <div className="sub">{t('settings:languageDesc')}</div>
          </div>
          <select id="set-lang" className="input" value={lang} onChange={(e) => void useSettings.getState().setLocale(e.target.value)}>
            <option value="en">English</option>
            <option value="zh-CN">简体中文</option>
          </select>
        </div>
        <div className="item task">
          <div className="main">
            <label htmlFor="set-theme" style={{ fontWeight: 600 }}>{t('settings:theme')}</label>
          </div>
          <select id="set-theme" className="input" value={theme} onChange={(e) => void useSettings.getState().setTheme(e.target.value as ThemeChoice)}>
            <option value="light">{t('settings:themeLight')}</option>
            <option value="dark">{t('settings:themeDark')}</option>
            <option value="system">{t('settings:themeSystem')}</option>
          </select>
        </div>
      </div>
      <WatchFolders />
    </div>
  );
}
