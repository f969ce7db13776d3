import { describe, expect, it } from 'vitest';
import { createHttpTransport, createWebKitTransport, takeToken, type WebKitHost } from './transport';

describe('WebKit transport', () => {
  function host() {
    const posted: Record<string, unknown>[] = [];
    const h: WebKitHost = {
      webkit: { messageHandlers: { larkspur: { postMessage: (m: string) => posted.push(JSON.parse(m)) } } },
    };
    return { h, posted };
  }

  it('posts calls with a sequence number and settles them from dispatch', async () => {
    const { h, posted } = host();
    const t = createWebKitTransport(h);
    const one = t.call({ id: 42 }, ['/x', true]);
    const two = t.call({ name: 'app.App.EnterAnyway' }, []);
    expect(posted).toEqual([
      { t: 'call', seq: 1, id: 42, args: ['/x', true] },
      { t: 'call', seq: 2, name: 'app.App.EnterAnyway', args: [] },
    ]);
    h.__larkspur!.dispatch({ t: 'result', seq: 2, ok: false, error: 'AUTH_UNAUTHORIZED' });
    h.__larkspur!.dispatch(JSON.stringify({ t: 'result', seq: 1, ok: true, value: { n: 1 } }));
    h.__larkspur!.dispatch({ t: 'result', seq: 1, ok: true, value: 'again' }); // already settled
    await expect(one).resolves.toEqual({ n: 1 });
    await expect(two).rejects.toThrow('AUTH_UNAUTHORIZED');
  });

  it('delivers events and posts emits', () => {
    const { h, posted } = host();
    const t = createWebKitTransport(h);
    const seen: unknown[] = [];
    t.onEvent = (name, data) => seen.push([name, data]);
    h.__larkspur!.dispatch({ t: 'event', name: 'tidy:notify', data: { title: 'hi' } });
    h.__larkspur!.dispatch('not json');
    h.__larkspur!.dispatch({ t: 'event' });
    t.emit('splash:retry');
    expect(seen).toEqual([['tidy:notify', { title: 'hi' }]]);
    expect(posted).toEqual([{ t: 'emit', name: 'splash:retry', data: null }]);
  });
});

describe('HTTP transport', () => {
  function fetcher(status: number, body: string) {
    const seen: { url: string; init: RequestInit }[] = [];
    const f = (async (url: string, init: RequestInit) => {
      seen.push({ url, init });
      return new Response(body, { status });
    }) as unknown as typeof fetch;
    return { f, seen };
  }

  it('calls with the bearer token and unwraps the result', async () => {
    const { f, seen } = fetcher(200, '{"result":[1,2]}');
    const t = createHttpTransport({ token: 'T0k', fetch: f });
    await expect(t.call({ id: 7 }, [1])).resolves.toEqual([1, 2]);
    expect(seen[0].url).toBe('/api/call');
    expect((seen[0].init.headers as Record<string, string>).Authorization).toBe('Bearer T0k');
    expect(JSON.parse(String(seen[0].init.body))).toEqual({ id: 7, args: [1] });
  });

  it.each([
    [422, '{"error":"scan: no such folder"}', 'scan: no such folder'],
    [400, '{"error":"app.App.X: expects 1 argument, got 0"}', 'app.App.X: expects 1 argument, got 0'],
    [401, '', 'HTTP 401'],
  ])('rejects status %d with the failure text', async (status, body, text) => {
    const { f } = fetcher(status, body);
    await expect(createHttpTransport({ token: 't', fetch: f }).call({ id: 1 }, [])).rejects.toThrow(text);
  });

  it('reads events from the stream', () => {
    let source: { onmessage: ((e: MessageEvent) => void) | null; url: string } | null = null;
    class FakeSource {
      onmessage: ((e: MessageEvent) => void) | null = null;
      constructor(public url: string) {
        source = this;
      }
      close() {}
    }
    const t = createHttpTransport({ token: 'a b', fetch: fetcher(200, '{}').f, EventSource: FakeSource as never });
    const seen: unknown[] = [];
    t.onEvent = (name, data) => seen.push([name, data]);
    expect(source!.url).toBe('/api/events?token=a%20b');
    source!.onmessage!({ data: '{"name":"tidy:ai:log","data":{"message":"x"}}' } as MessageEvent);
    source!.onmessage!({ data: 'garbage' } as MessageEvent);
    expect(seen).toEqual([['tidy:ai:log', { message: 'x' }]]);
  });
});

describe('session token', () => {
  it('is taken from the fragment once, kept and cleared from the address', () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    const replaced: string[] = [];
    const hist = { replaceState: (_s: unknown, _t: string, url?: string | URL | null) => void replaced.push(String(url)) };
    expect(takeToken({ hash: '#token=abc-_1', pathname: '/', search: '' }, storage, hist)).toBe('abc-_1');
    expect(replaced).toEqual(['/#/tidy']);
    expect(takeToken({ hash: '#/history', pathname: '/', search: '' }, storage, hist)).toBe('abc-_1');
    expect(replaced).toHaveLength(1);
  });
});
