import { useSyncExternalStore } from 'react';
import {
  Archive,
  FolderTree,
  History,
  HardDrive,
  ListChecks,
  Settings,
  UserRound,
  type LucideIcon,
} from 'lucide-react';

export interface RouteDef {
  path: string;
  label: 'menu:tidy' | 'menu:archive' | 'menu:storage' | 'menu:rules' | 'menu:history' | 'menu:account' | 'menu:settings';
  icon: LucideIcon;
}

export const ROUTES: RouteDef[] = [
  { path: '/tidy', label: 'menu:tidy', icon: FolderTree },
  { path: '/archive', label: 'menu:archive', icon: Archive },
  { path: '/storage', label: 'menu:storage', icon: HardDrive },
  { path: '/rules', label: 'menu:rules', icon: ListChecks },
  { path: '/history', label: 'menu:history', icon: History },
  { path: '/account', label: 'menu:account', icon: UserRound },
  { path: '/settings', label: 'menu:settings', icon: Settings },
];

// "#/history" gives "/history"; the empty and every unknown route lead to
// the tidy screen.
export function routeOf(hash: string): string {
  const path = hash.replace(/^#/, '').split('?')[0];
  if (path === '/pet') return path;
  return ROUTES.some((r) => r.path === path) ? path : '/tidy';
}

function subscribe(fn: () => void) {
  window.addEventListener('hashchange', fn);
  return () => window.removeEventListener('hashchange', fn);
}

export function useRoute(): string {
  return useSyncExternalStore(subscribe, () => routeOf(window.location.hash));
}

export function navigate(path: string) {
  if (routeOf(window.location.hash) !== path || window.location.hash !== `#${path}`) window.location.hash = path;
}
