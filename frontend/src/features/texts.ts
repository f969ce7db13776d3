import { useTranslation } from 'react-i18next';

// The translation hook of the rule packs, account and settings screens.
const NS = ['common', 'menu', 'tidy', 'errors', 'settings', 'wallet', 'welcome', 'account', 'packs', 'accountPage', 'settingsPage'] as const;
export function useTexts() {
  return useTranslation(NS);
}
