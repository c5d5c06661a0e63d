// The start-up's view of the backend: the client (with its libraries, the
// larger part of the script) is a script of its own, loaded once the first
// screen is up, and whether a session is stored at all is read without it.
import { SESSION_STORAGE_KEY } from '../core/settings';

type BackendModule = typeof import('../core/backend');

let backendModule: Promise<BackendModule> | null = null;

export function loadBackend(): Promise<BackendModule> {
  backendModule ??= import('../core/backend');
  return backendModule;
}

// Without a stored session the sign-in page can show at once; with one (or
// when storage cannot be read) the client has to look at it first.
export function hasStoredSession(storage: Pick<Storage, 'getItem'> = localStorage): boolean {
  try {
    return storage.getItem(SESSION_STORAGE_KEY) !== null;
  } catch {
    return true;
  }
}
