// The interface's texts in English and Simplified Chinese.
import i18next from 'i18next';
import { initReactI18next, useTranslation } from 'react-i18next';
import en from '../../locales/en.json';
import zhCN from '../../locales/zh-CN.json';
import { normalizeLanguage, type Language } from '../../core/locale';
import type { Translator } from '../../core/errors';

export const resources = { en, 'zh-CN': zhCN } as const;
export const namespaces = Object.keys(en) as (keyof typeof en)[];

declare module 'i18next' {
  interface CustomTypeOptions {
    defaultNS: 'common';
    resources: typeof en;
  }
}

export async function initI18n(language: string): Promise<void> {
  await i18next.use(initReactI18next).init({
    resources,
    lng: normalizeLanguage(language),
    fallbackLng: 'en',
    ns: namespaces,
    defaultNS: 'common',
    interpolation: { escapeValue: false },
    returnNull: false,
  });
  applyDocumentLanguage();
}

function applyDocumentLanguage() {
  if (typeof document !== 'undefined') document.documentElement.lang = i18next.language;
}

export async function setLanguage(value: string | undefined): Promise<Language> {
  const lang = normalizeLanguage(value);
  if (i18next.language !== lang) await i18next.changeLanguage(lang);
  applyDocumentLanguage();
  return lang;
}

// The error-text helpers take plain key lookups, not the typed t.
export const translator: Translator = {
  exists: (key) => i18next.exists(key),
  t: (key, options) => (i18next.t as unknown as (k: string, o?: object) => string)(key, options),
};

export default i18next;

// The translation hook of the screens: keys are written with their
// namespace ("tidy:rescan") and checked against the English tables.
const SCREEN_NS = ['common', 'menu', 'tidy', 'errors', 'settings'] as const;
export function useT() {
  return useTranslation(SCREEN_NS);
}
