import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A stand-in for the browser's EventSource that tests drive by hand.
class FakeEventSource {
  static OPEN = 1;
  static instances: FakeEventSource[] = [];
  readyState = 0;
  listeners = new Map<string, ((e: unknown) => void)[]>();
  constructor(public url: string) {
    FakeEventSource.instances.push(this);
  }
  addEventListener(name: string, fn: (e: unknown) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), fn]);
  }
  close() {}
  open() {
    this.readyState = FakeEventSource.OPEN;
    for (const fn of this.listeners.get('open') ?? []) fn({});
  }
  send(name: string, data: string) {
    for (const fn of this.listeners.get(name) ?? []) fn({ data });
  }
}

async function freshModule() {
  vi.resetModules();
  return await import('./framework');
}

function reply(body: unknown, status = 200) {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

describe('invoke', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('posts the arguments as JSON to the command route and resolves with the value', async () => {
    const fetchMock = vi.fn().mockResolvedValue(reply({ ok: true, value: [1, 2] }));
    vi.stubGlobal('fetch', fetchMock);
    const { invoke } = await freshModule();
    await expect(invoke('get_media_page', { offset: 0, limit: 2 })).resolves.toEqual([1, 2]);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('/_velvio/invoke/get_media_page');
    expect(init.method).toBe('POST');
    expect(init.headers['Content-Type']).toBe('application/json');
    expect(JSON.parse(init.body)).toEqual({ offset: 0, limit: 2 });
  });

  it('sends an empty object when no arguments are given and leaves unset keys out', async () => {
    const fetchMock = vi.fn().mockImplementation(async () => reply({ ok: true, value: null }));
    vi.stubGlobal('fetch', fetchMock);
    const { invoke } = await freshModule();
    await invoke('get_sources');
    await invoke('get_media_count', { sourceId: undefined });
    expect(fetchMock.mock.calls[0][1].body).toBe('{}');
    expect(fetchMock.mock.calls[1][1].body).toBe('{}');
  });

  it('rejects with the back end error text unchanged', async () => {
    vi.stubGlobal('fetch', vi.fn().mockResolvedValue(reply({ ok: false, error: 'Command nope not found' })));
    const { invoke } = await freshModule();
    await expect(invoke('nope')).rejects.toBe('Command nope not found');
  });

  it('rejects with the status when the answer is not a reply', async () => {
    vi.stubGlobal('fetch', vi.fn().mockResolvedValue(new Response('Forbidden', { status: 403, statusText: 'Forbidden' })));
    const { invoke } = await freshModule();
    await expect(invoke('get_sources')).rejects.toBe('The back end answered 403 Forbidden');
  });

  it('routes the framework operations through reserved names', async () => {
    const fetchMock = vi.fn().mockImplementation(async () => reply({ ok: true, value: '0.1.141' }));
    vi.stubGlobal('fetch', fetchMock);
    const { appVersion, openDialog } = await freshModule();
    await expect(appVersion()).resolves.toBe('0.1.141');
    await openDialog({ directory: true, title: 'Pick' });
    expect(fetchMock.mock.calls[0][0]).toBe('/_velvio/invoke/app%3Aversion');
    expect(fetchMock.mock.calls[1][0]).toBe('/_velvio/invoke/dialog%3Aopen');
    expect(JSON.parse(fetchMock.mock.calls[1][1].body)).toEqual({ directory: true, title: 'Pick' });
  });
});

describe('listen', () => {
  beforeEach(() => {
    FakeEventSource.instances = [];
    vi.stubGlobal('EventSource', FakeEventSource);
  });
  afterEach(() => vi.unstubAllGlobals());

  it('resolves once the stream is open and hands each handler the parsed payload', async () => {
    const { listen } = await freshModule();
    const seen: unknown[] = [];
    const pending = listen<{ n: number }>('scan-progress', (e) => seen.push(e));
    const other = listen('scan-complete', () => seen.push('other'));
    expect(FakeEventSource.instances).toHaveLength(1);
    expect(FakeEventSource.instances[0].url).toBe('/_velvio/events');
    FakeEventSource.instances[0].open();
    const stop = await pending;
    await other;
    FakeEventSource.instances[0].send('scan-progress', '{"n":3}');
    expect(seen).toEqual([{ event: 'scan-progress', payload: { n: 3 } }]);
    stop();
    FakeEventSource.instances[0].send('scan-progress', '{"n":4}');
    expect(seen).toHaveLength(1);
  });

  it('delivers one event to every handler of its name', async () => {
    const { listen } = await freshModule();
    const a = vi.fn();
    const b = vi.fn();
    const ready = Promise.all([listen('x-complete', a), listen('x-complete', b)]);
    FakeEventSource.instances[0].open();
    await ready;
    FakeEventSource.instances[0].send('x-complete', 'null');
    expect(a).toHaveBeenCalledOnce();
    expect(b).toHaveBeenCalledOnce();
  });
});

describe('assetUrl', () => {
  it('encodes the whole path into the query', async () => {
    const { assetUrl } = await freshModule();
    expect(assetUrl('/home/u/My Photos/a&b#1.jpg')).toBe(
      '/_velvio/asset?path=%2Fhome%2Fu%2FMy%20Photos%2Fa%26b%231.jpg',
    );
  });
});
