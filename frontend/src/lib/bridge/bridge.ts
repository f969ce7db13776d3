// The one client of the native side. Screens call bound methods by name
// (the generated bindings give the ids) and listen to named events.
import { methods, type MethodName } from '../../bindings';
import {
  createHttpTransport,
  createWebKitTransport,
  hasWebKitBridge,
  takeToken,
  type Listener,
  type Transport,
  type WebKitHost,
} from './transport';

let transport: Transport | null = null;
let desktop = false;
const listeners = new Map<string, Set<Listener>>();

function dispatch(name: string, data: unknown) {
  const set = listeners.get(name);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(data);
    } catch (err) {
      console.error(`listener of ${name} failed`, err);
    }
  }
}

export function useTransport(t: Transport): void {
  transport = t;
  t.onEvent = dispatch;
}

// Picks the host's transport: the WebKit message handler in the desktop
// shell, else the HTTP endpoints of the browser mode.
export function connect(win: Window & WebKitHost = window): void {
  if (hasWebKitBridge(win)) {
    desktop = true;
    useTransport(createWebKitTransport(win));
    return;
  }
  const token = takeToken(win.location, win.sessionStorage, win.history);
  useTransport(
    createHttpTransport({
      token,
      fetch: win.fetch.bind(win),
      EventSource: typeof EventSource === 'function' ? EventSource : undefined,
    }),
  );
}

// Whether the page runs in the desktop shell (with native open panels).
export function isDesktop(): boolean {
  return desktop;
}

export function call<R = unknown>(name: MethodName, ...args: unknown[]): Promise<R> {
  if (!transport) return Promise.reject(new Error('bridge not connected'));
  return transport.call({ id: methods[name].id }, args) as Promise<R>;
}

// Calls a method that this build may not bind yet (the account and AI
// methods arrive with later versions); a missing one fails with fallback,
// as an unavailable service would.
export function callOptional<R = unknown>(name: string, fallback: string, ...args: unknown[]): Promise<R> {
  if (!Object.prototype.hasOwnProperty.call(methods, name)) return Promise.reject(new Error(fallback));
  return call<R>(name as MethodName, ...args);
}

// Calls a method by its short name ("app.App." + name) when the generated
// table does not list it yet; the native side may bind it all the same.
export function callByName<R = unknown>(name: string, ...args: unknown[]): Promise<R> {
  if (Object.prototype.hasOwnProperty.call(methods, name)) return call<R>(name as MethodName, ...args);
  if (!transport) return Promise.reject(new Error('bridge not connected'));
  return transport.call({ name: `app.App.${name}` }, args) as Promise<R>;
}

export function emit(name: string, data?: unknown): void {
  transport?.emit(name, data);
}

export function on(name: string, fn: Listener): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  return () => {
    set.delete(fn);
  };
}

// For tests: delivers an event as if the native side had sent it.
export function deliver(name: string, data: unknown): void {
  dispatch(name, data);
}
