// The desktop shell's primitives: commands, events, local file addresses and the framework
// operations (application version, pickers, shell open, restart). The back end serves the page
// on its own origin; every call goes through it.
import { CommandError } from './commandError';

export { CommandError };

/**
 * Calls a back-end command; resolves with its JSON value or rejects with a `CommandError` holding
 * its error text.
 * The first call waits until the page's event stream is open, so that no event a command
 * causes (a job's completion above all) is sent before the page can receive it.
 */
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  await eventStreamReady();
  let response: Response;
  try {
    response = await fetch(`/_velvio/invoke/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      credentials: 'same-origin',
    });
  } catch (e) {
    throw new CommandError(`Failed to reach the back end: ${e instanceof Error ? e.message : String(e)}`);
  }
  let reply: { ok: boolean; value?: T; error?: string };
  try {
    reply = await response.json();
  } catch {
    throw new CommandError(`The back end answered ${response.status} ${response.statusText}`.trim());
  }
  if (reply.ok) return reply.value as T;
  throw new CommandError(reply.error ?? 'Unknown error');
}

export interface BackendEvent<T> {
  event: string;
  payload: T;
}
export type EventCallback<T> = (event: BackendEvent<T>) => void;
export type UnlistenFn = () => void;

// One event stream serves every subscription of the page.
let source: EventSource | null = null;
let opened: Promise<void> | null = null;
const handlers = new Map<string, Set<EventCallback<unknown>>>();

function eventSource(): Promise<void> {
  if (!source) {
    const stream = new EventSource('/_velvio/events');
    source = stream;
    opened = new Promise((resolve) => {
      if (stream.readyState === EventSource.OPEN) return resolve();
      stream.addEventListener('open', () => resolve(), { once: true });
      // The browser retries a dropped stream by itself; a refused one stays closed, and then
      // commands go ahead rather than wait for ever.
      stream.addEventListener('error', () => {
        if (stream.readyState === EventSource.CLOSED) {
          console.error('[framework] The event stream was refused; events will not arrive');
          resolve();
        }
      });
    });
  }
  return opened!;
}

/** Opens the page's event stream when it is not yet open; resolves once it is. */
export function eventStreamReady(): Promise<void> {
  // Environments without server-sent events (unit tests) have no stream to wait for.
  if (typeof EventSource === 'undefined') return Promise.resolve();
  return eventSource();
}

function dispatch(name: string, message: MessageEvent<string>) {
  let payload: unknown;
  try {
    payload = JSON.parse(message.data);
  } catch {
    console.error(`[framework] Unreadable payload of ${name}:`, message.data);
    return;
  }
  for (const handler of handlers.get(name) ?? []) handler({ event: name, payload });
}

/** Subscribes to a back-end event; resolves, once the stream is open, with the stop function. */
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const ready = eventSource();
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
    source!.addEventListener(event, (message) => dispatch(event, message as MessageEvent<string>));
  }
  const callback = handler as EventCallback<unknown>;
  set.add(callback);
  await ready;
  return () => {
    handlers.get(event)?.delete(callback);
  };
}

/** The address under which the page may load a local file (images, videos with seeking). */
export function assetUrl(path: string): string {
  return `/_velvio/asset?path=${encodeURIComponent(path)}`;
}

/** The running application's version. */
export function appVersion(): Promise<string> {
  return invoke<string>('app:version');
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

/** A file or folder picker: the chosen path, several paths with `multiple`, or null when cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('dialog:open', { ...options });
}

/**
 * Opens a local file or an http, https, mailto or tel address with the system's program;
 * `program` names another program to open it with.
 */
export function shellOpen(path: string, program?: string): Promise<void> {
  return invoke('shell:open', program === undefined ? { path } : { path, with: program });
}

/** Restarts the application. */
export function restartApp(): Promise<void> {
  return invoke('process:restart');
}
