// Fakes of the backend client and the native bridge for unit tests: every
// call is recorded; answers come from handlers the test gives.
import { env } from '../core/env';

export interface Query {
  table: string;
  ops: Array<[string, unknown[]]>;
}
export type Answer = { data?: unknown; error?: unknown; count?: number };

export function arg(query: Query, method: string, index = 0): unknown {
  return query.ops.find(([name]) => name === method)?.[1][index];
}

export function fakeBackend(handlers: {
  table?: (query: Query) => Answer | Promise<Answer>;
  rpc?: (name: string, args: Record<string, unknown>) => Answer | Promise<Answer>;
}) {
  const queries: Query[] = [];
  const rpcs: Array<{ name: string; args: Record<string, unknown> }> = [];
  const builder = (query: Query): unknown =>
    new Proxy(
      {},
      {
        get(_target, property: string) {
          if (property === 'then') {
            return (resolve: (value: unknown) => void, reject: (error: unknown) => void) => {
              queries.push(query);
              Promise.resolve(handlers.table?.(query) ?? {})
                .then((answer) => resolve({ data: null, error: null, ...answer }))
                .catch(reject);
            };
          }
          return (...args: unknown[]) => builder({ table: query.table, ops: [...query.ops, [property, args]] });
        },
      },
    );
  const backend = {
    from: (table: string) => builder({ table, ops: [] }),
    rpc: (name: string, args: Record<string, unknown> = {}) => {
      const run = () => {
        rpcs.push({ name, args });
        return Promise.resolve(handlers.rpc?.(name, args) ?? {}).then((answer) => ({ data: null, error: null, ...answer }));
      };
      return { abortSignal: () => ({ then: (a: never, b: never) => run().then(a, b) }), then: (a: never, b: never) => run().then(a, b) };
    },
    channel: () => ({ on() { return this; }, subscribe() { return this; } }),
    removeChannel: async () => undefined,
  };
  return { backend, queries, rpcs };
}

export type NativeHandler = (args: Record<string, unknown>) => unknown;

export function fakeNative(commands: Record<string, NativeHandler>) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const emitNative = (event: string, payload: unknown) => {
    for (const listener of [...(listeners.get(event) ?? [])]) listener(payload);
  };
  const invoke = async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    const handler = commands[cmd];
    if (!handler) throw new Error(`${cmd} is not available yet in this version of Selvras`);
    return (await handler(args)) as T;
  };
  const listen = async <T,>(event: string, handler: (payload: T) => void) => {
    const set = listeners.get(event) ?? new Set();
    listeners.set(event, set);
    const entry = handler as (payload: unknown) => void;
    set.add(entry);
    return () => set.delete(entry);
  };
  return { invoke, listen, calls, emitNative };
}

export function memoryStorage() {
  const values = new Map<string, string>();
  return {
    getItem: (key: string) => values.get(key) ?? null,
    setItem: (key: string, value: string) => void values.set(key, value),
    removeItem: (key: string) => void values.delete(key),
  };
}

// Installs fakes into the shared environment; answers the recorders.
export function installFakes(options: {
  table?: (query: Query) => Answer | Promise<Answer>;
  rpc?: (name: string, args: Record<string, unknown>) => Answer | Promise<Answer>;
  native?: Record<string, NativeHandler>;
}) {
  const backend = fakeBackend(options);
  const native = fakeNative(options.native ?? {});
  const events: Array<{ event: string; detail: unknown }> = [];
  const logs: unknown[][] = [];
  let uuid = 0;
  Object.assign(env, {
    backend: backend.backend,
    invoke: native.invoke,
    listen: native.listen,
    openDialog: async () => null,
    storage: memoryStorage(),
    emit: (event: string, detail?: unknown) => events.push({ event, detail }),
    uuid: () => `uuid-${++uuid}`,
    now: () => 1_700_000_000_000,
    sleep: async () => undefined,
    log: (...args: unknown[]) => logs.push(args),
  });
  return { ...backend, ...native, events, logs };
}
