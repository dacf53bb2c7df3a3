// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A stand-in for the browser's EventSource that tests drive by hand.
class FakeEventSource {
  static OPEN = 1;
  static CLOSED = 2;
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
  fail(readyState: number) {
    this.readyState = readyState;
    for (const fn of this.listeners.get('error') ?? []) fn({});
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

  it.each([
    ['the back end error text unchanged', reply({ ok: false, error: 'Command nope not found' }), 'Command nope not found'],
    [
      'the status when the answer is not a reply',
      new Response('Forbidden', { status: 403, statusText: 'Forbidden' }),
      'The back end answered 403 Forbidden',
    ],
  ])('rejects with a CommandError holding %s', async (_, response, text) => {
    vi.stubGlobal('fetch', vi.fn().mockResolvedValue(response));
    const { invoke, CommandError } = await freshModule();
    await expect(invoke('nope')).rejects.toStrictEqual(new CommandError(text));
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

describe('the first command', () => {
  beforeEach(() => {
    FakeEventSource.instances = [];
    vi.stubGlobal('EventSource', FakeEventSource);
  });
  afterEach(() => vi.unstubAllGlobals());

  it('waits until the event stream is open, so no event it causes is missed', async () => {
    const fetchMock = vi.fn().mockImplementation(async () => reply({ ok: true, value: null }));
    vi.stubGlobal('fetch', fetchMock);
    const { invoke } = await freshModule();
    const pending = invoke('generate_thumbnails', { batchSize: 500 });
    await Promise.resolve();
    expect(FakeEventSource.instances).toHaveLength(1);
    expect(fetchMock).not.toHaveBeenCalled();
    // A dropped connection that the browser retries keeps the command waiting.
    FakeEventSource.instances[0].fail(0);
    await Promise.resolve();
    expect(fetchMock).not.toHaveBeenCalled();
    FakeEventSource.instances[0].open();
    await pending;
    expect(fetchMock).toHaveBeenCalledOnce();
    // Later commands share the same open stream.
    await invoke('get_sources');
    expect(FakeEventSource.instances).toHaveLength(1);
  });

  it('goes ahead when the stream is refused for good', async () => {
    vi.stubGlobal('fetch', vi.fn().mockImplementation(async () => reply({ ok: true, value: 1 })));
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { invoke } = await freshModule();
    const pending = invoke('get_trash_count');
    FakeEventSource.instances[0].fail(FakeEventSource.CLOSED);
    await expect(pending).resolves.toBe(1);
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });
});
