// The native core as the page sees it: commands by name, native events, the
// folder dialog, folder watches, the application's version and local-file
// addresses for the player. Everything goes through the bridge that the
// desktop shell injects as window.__SELVRAS__.

export type Unlisten = () => void;

interface Bridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, callback: (message: { event: string; payload: unknown }) => void): Unlisten | Promise<Unlisten>;
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __SELVRAS__?: Bridge;
  }
}

export const NATIVE_UNAVAILABLE = 'El núcleo nativo de Selvras no está disponible.';

function bridge(): Bridge {
  const found = typeof window !== 'undefined' ? window.__SELVRAS__ : undefined;
  if (!found) throw new Error(NATIVE_UNAVAILABLE);
  return found;
}

// Native failures arrive as plain texts; they become errors with that text.
export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return (await bridge().invoke(cmd, args ?? {})) as T;
  } catch (error) {
    throw error instanceof Error ? error : new Error(String(error));
  }
}

export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return await bridge().listen(event, (message) => handler(message.payload as T));
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: Array<{ name: string; extensions: string[] }>;
}

// The folder or file the member picked, or null when the dialog was closed.
export async function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return await invoke<string | string[] | null>('plugin:dialog|open', { options });
}

export async function appVersion(): Promise<string> {
  return await invoke<string>('plugin:app|version');
}

// The file's bytes: the shell answers a read compactly and its bridge hands
// the page a Uint8Array.
export async function readFile(path: string): Promise<Uint8Array> {
  return await invoke<Uint8Array>('plugin:fs|read_file', { path });
}

export interface WatchOptions {
  recursive: boolean;
  delayMs: number;
}

// Watches folders; `onChange` runs after each burst of changes has been quiet
// for delayMs. Answers the function that stops the watch.
export async function watchFolders(paths: string[], options: WatchOptions, onChange: () => void): Promise<Unlisten> {
  const rid = await invoke<number>('plugin:fs|watch', { paths, options });
  let stopped = false;
  const unlisten = await listen<unknown>(`fs-watch:${rid}`, () => {
    if (!stopped) onChange();
  });
  return () => {
    if (stopped) return;
    stopped = true;
    unlisten();
    invoke('plugin:resources|close', { rid }).catch(() => undefined);
  };
}

export function convertFileSrc(path: string): string {
  return bridge().convertFileSrc(path);
}
