// A stand-in for the shell's transport in unit tests: commands answer from a table of
// handlers (a command without one fails as the back end fails an unknown command), every call
// is recorded, and events are delivered by hand to the subscribed handlers.
import { vi } from 'vitest';
import { CommandError } from '../lib/commandError';

type Handler = (args: Record<string, unknown>) => unknown;
type EventHandler = (event: { event: string; payload: unknown }) => void;

export interface FakeTransport {
  calls: { command: string; args: Record<string, unknown> }[];
  handlers: Map<string, Handler>;
  listeners: Map<string, Set<EventHandler>>;
  /** Answers `command` with the handler's value; a thrown text becomes a `CommandError` with it. */
  on(command: string, handler: Handler | unknown): void;
  emit(event: string, payload: unknown): void;
  callsOf(command: string): Record<string, unknown>[];
  reset(): void;
}

export function createFakeTransport(): FakeTransport {
  const fake: FakeTransport = {
    calls: [],
    handlers: new Map(),
    listeners: new Map(),
    on(command, handler) {
      fake.handlers.set(command, typeof handler === 'function' ? (handler as Handler) : () => handler);
    },
    emit(event, payload) {
      for (const handler of [...(fake.listeners.get(event) ?? [])]) handler({ event, payload });
    },
    callsOf(command) {
      return fake.calls.filter((c) => c.command === command).map((c) => c.args);
    },
    reset() {
      fake.calls = [];
      fake.handlers.clear();
      fake.listeners.clear();
    },
  };
  return fake;
}

/** The one fake that a test file's mocked framework module serves. */
export const transport = createFakeTransport();

/**
 * The framework module served by `transport`, for
 * `vi.mock('<path>/framework', async () => (await import('<path>/test/fakeTransport')).fakeFramework())`.
 */
export function fakeFramework(fake: FakeTransport = transport) {
  return {
    CommandError,
    invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
      fake.calls.push({ command, args });
      const handler = fake.handlers.get(command);
      if (!handler) throw new CommandError(`Command ${command} not found`);
      try {
        return await handler(args);
      } catch (e) {
        throw typeof e === 'string' ? new CommandError(e) : e;
      }
    }),
    listen: vi.fn(async (event: string, handler: EventHandler) => {
      let set = fake.listeners.get(event);
      if (!set) fake.listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        fake.listeners.get(event)?.delete(handler);
      };
    }),
    eventStreamReady: vi.fn(async () => {}),
    assetUrl: (path: string) => `/_velvio/asset?path=${encodeURIComponent(path)}`,
    appVersion: vi.fn(async () => {
      fake.calls.push({ command: 'app:version', args: {} });
      return '0.1.141';
    }),
    openDialog: vi.fn(async (options: Record<string, unknown> = {}) => {
      fake.calls.push({ command: 'dialog:open', args: options });
      const handler = fake.handlers.get('dialog:open');
      return handler ? await handler(options) : null;
    }),
    shellOpen: vi.fn(async () => null),
    restartApp: vi.fn(async () => null),
  };
}
