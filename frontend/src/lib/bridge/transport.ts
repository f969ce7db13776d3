// The two transports of the bridge: the desktop shell's WebKit message
// handler and the browser mode's HTTP endpoints. Both offer the same small
// interface; bridge.ts picks one at start.

export type Target = { id: number } | { name: string };
export type Listener = (data: unknown) => void;

export interface Transport {
  call(target: Target, args: unknown[]): Promise<unknown>;
  emit(name: string, data?: unknown): void;
  // Every event reaches onEvent; bridge.ts fans it out to listeners.
  onEvent: (name: string, data: unknown) => void;
}

// ---- desktop: window.webkit.messageHandlers.larkspur ----------------------

export interface WebKitHost {
  webkit?: { messageHandlers?: { larkspur?: { postMessage(message: string): void } } };
  __larkspur?: { dispatch(message: unknown): void };
}

export function hasWebKitBridge(host: WebKitHost): boolean {
  return typeof host.webkit?.messageHandlers?.larkspur?.postMessage === 'function';
}

interface Pending {
  resolve(value: unknown): void;
  reject(reason: Error): void;
}

export function createWebKitTransport(host: WebKitHost): Transport {
  const handler = host.webkit!.messageHandlers!.larkspur!;
  const pending = new Map<number, Pending>();
  let seq = 0;
  const transport: Transport = {
    onEvent: () => {},
    call(target, args) {
      const s = ++seq;
      const message = { t: 'call', seq: s, ...target, args };
      return new Promise((resolve, reject) => {
        pending.set(s, { resolve, reject });
        try {
          handler.postMessage(JSON.stringify(message));
        } catch (err) {
          pending.delete(s);
          reject(err instanceof Error ? err : new Error(String(err)));
        }
      });
    },
    emit(name, data) {
      handler.postMessage(JSON.stringify({ t: 'emit', name, data: data ?? null }));
    },
  };
  // The native side runs window.__larkspur.dispatch(M) with M an object (or
  // its JSON text).
  host.__larkspur = {
    dispatch(raw: unknown) {
      let m: unknown = raw;
      if (typeof raw === 'string') {
        try {
          m = JSON.parse(raw);
        } catch {
          return;
        }
      }
      if (m === null || typeof m !== 'object') return;
      const msg = m as Record<string, unknown>;
      if (msg.t === 'result' && typeof msg.seq === 'number') {
        const p = pending.get(msg.seq);
        if (!p) return;
        pending.delete(msg.seq);
        if (msg.ok === true) p.resolve(msg.value ?? null);
        else p.reject(new Error(typeof msg.error === 'string' ? msg.error : 'call failed'));
      } else if (msg.t === 'event' && typeof msg.name === 'string') {
        transport.onEvent(msg.name, msg.data);
      }
    },
  };
  return transport;
}

// ---- browser mode: /api/call, /api/events, /api/emit ----------------------

export interface HttpDeps {
  token: string;
  fetch: typeof fetch;
  EventSource?: new (url: string) => Pick<EventSource, 'onmessage' | 'close'>;
  base?: string;
}

export function createHttpTransport(deps: HttpDeps): Transport {
  const base = deps.base ?? '';
  const headers = {
    'Content-Type': 'application/json',
    Authorization: `Bearer ${deps.token}`,
  };
  const transport: Transport = {
    onEvent: () => {},
    async call(target, args) {
      let res: Response;
      try {
        res = await deps.fetch(`${base}/api/call`, {
          method: 'POST',
          headers,
          body: JSON.stringify({ ...target, args }),
        });
      } catch {
        throw new Error('NETWORK_UNREACHABLE');
      }
      let body: unknown = null;
      const text = await res.text();
      try {
        body = text === '' ? null : JSON.parse(text);
      } catch {
        body = null;
      }
      const obj = (body ?? {}) as Record<string, unknown>;
      if (res.ok) return obj.result ?? null;
      if (typeof obj.error === 'string') throw new Error(obj.error);
      throw new Error(text.trim() !== '' && body === null ? text.trim() : `HTTP ${res.status}`);
    },
    emit(name, data) {
      void deps
        .fetch(`${base}/api/emit`, {
          method: 'POST',
          headers,
          body: JSON.stringify({ name, data: data ?? null }),
        })
        .catch(() => {});
    },
  };
  if (deps.EventSource) {
    const source = new deps.EventSource(`${base}/api/events?token=${encodeURIComponent(deps.token)}`);
    source.onmessage = (e: MessageEvent) => {
      try {
        const m = JSON.parse(String(e.data)) as { name?: unknown; data?: unknown };
        if (typeof m.name === 'string') transport.onEvent(m.name, m.data);
      } catch {
        // A malformed event is dropped; the stream goes on.
      }
    };
  }
  return transport;
}

// ---- the session token of the browser mode --------------------------------

export const TOKEN_KEY = 'larkspur.token';

// Reads "#token=T" once, keeps it in session storage and clears the fragment
// from the address bar; later loads find it in session storage.
export function takeToken(
  loc: Pick<Location, 'hash' | 'pathname' | 'search'>,
  storage: Pick<Storage, 'getItem' | 'setItem'>,
  hist: Pick<History, 'replaceState'>,
): string {
  const m = /^#token=([^&]*)/.exec(loc.hash);
  if (m) {
    const token = decodeURIComponent(m[1]);
    storage.setItem(TOKEN_KEY, token);
    hist.replaceState(null, '', `${loc.pathname}${loc.search}#/tidy`);
    return token;
  }
  return storage.getItem(TOKEN_KEY) ?? '';
}
