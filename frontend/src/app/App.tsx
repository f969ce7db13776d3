import { useEffect } from 'react';
import { Frame } from './Frame';
import { useRoute } from './routes';
import { TidyScreen } from '../features/tidy/TidyScreen';
import { HistoryScreen } from '../features/history/HistoryScreen';
import { ArchiveScreen } from '../features/archive/ArchiveScreen';
import { StorageScreen } from '../features/storage/StorageScreen';
import { PetPage } from '../features/pet/PetPage';
import { SettingsScreen } from '../features/settings/SettingsScreen';
import { RulesScreen } from '../features/rules/RulesScreen';
import { AccountScreen } from '../features/account/AccountScreen';
import { PlaceholderScreen } from '../features/placeholder/PlaceholderScreen';
import { ErrorBoundary } from '../ui/ErrorBoundary';
import { Toasts } from '../ui/Toasts';
import { TipProvider } from '../ui/Tip';
import { useSettings } from '../stores/settings';
import { useAccount, useWallet } from '../stores/account';

function Screen({ route }: { route: string }) {
  switch (route) {
    case '/tidy':
      return <TidyScreen />;
    case '/history':
      return <HistoryScreen />;
    case '/archive':
      return <ArchiveScreen />;
    case '/storage':
      return <StorageScreen />;
    case '/rules':
      return <RulesScreen />;
    case '/account':
      return <AccountScreen />;
    case '/settings':
      return <SettingsScreen />;
    default:
      return <PlaceholderScreen />;
  }
}

export function App() {
  const route = useRoute();
  // The robot window shows the same application without the frame.
  if (route === '/pet') return <PetPage />;
  return <MainWindow route={route} />;
}

function MainWindow({ route }: { route: string }) {
  useEffect(() => {
    void useSettings.getState().load();
    void useAccount.getState().refresh();
    void useWallet.getState().refresh();
  }, []);
  return (
    <TipProvider delayDuration={400}>
      <ErrorBoundary>
        <Frame route={route}>
          <ErrorBoundary key={route}>
            <Screen route={route} />
          </ErrorBoundary>
        </Frame>
      </ErrorBoundary>
      <Toasts />
    </TipProvider>
  );
}
