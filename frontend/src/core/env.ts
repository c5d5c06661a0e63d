// What the background logic reaches outside itself: the backend client, the
// native bridge, local storage, window events, the clock and timers. Tests
// replace members with fakes; the application uses the defaults.
import { backendClient, type Backend } from './backend';
import { invoke, listen, openDialog, type Unlisten } from '../native/bridge';

export interface Env {
  backend: Backend;
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  listen: <T>(event: string, handler: (payload: T) => void) => Promise<Unlisten>;
  openDialog: typeof openDialog;
  storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;
  emit: (event: string, detail?: unknown) => void;
  uuid: () => string;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
  log: (...args: unknown[]) => void;
}

export const env: Env = {
  backend: backendClient,
  invoke,
  listen,
  openDialog,
  storage: typeof localStorage !== 'undefined' ? localStorage : new Map() as unknown as Storage,
  emit: (event, detail) => window.dispatchEvent(new CustomEvent(event, { detail })),
  uuid: () => crypto.randomUUID(),
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  log: (...args) => console.error(...args),
};
