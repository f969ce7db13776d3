// The one tidy session of the window, wired to the bridge.
import { useStore } from 'zustand';
import { callOptional, on } from '../lib/bridge/bridge';
import { methods } from '../bindings';
import { translator } from '../lib/i18n/i18n';
import { createTidyStore, type TidyActions, type TidyState } from './tidy';

// The AI methods may be missing from this build; calling one then fails
// like an AI service that is not available.
export const tidyStore = createTidyStore({
  call: (name, ...args) => callOptional(name, 'AI_ERROR', ...args),
  has: (name) => Object.prototype.hasOwnProperty.call(methods, name),
  tr: translator,
});

const EVENTS = [
  'tidy:execute:progress',
  'tidy:execute:complete',
  'tidy:history:updated',
  'tidy:ai:log',
  'tidy:ai:op',
  'tidy:ai:progress',
  'tidy:ai:done',
  'tidy:ai:error',
];

export function listenTidyEvents(): () => void {
  const offs = EVENTS.map((name) => on(name, (data) => tidyStore.getState().handleEvent(name, data)));
  return () => offs.forEach((off) => off());
}

export function useTidy<T>(selector: (s: TidyState & TidyActions) => T): T {
  return useStore(tidyStore, selector);
}
