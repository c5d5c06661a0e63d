// The one client of the community backend. Its address and publishable key
// are build settings; the session persists in local storage and refreshes by
// itself.
import { createClient, type SupabaseClient } from '@supabase/supabase-js';

import { BACKEND_PUBLISHABLE_KEY, BACKEND_URL, SESSION_STORAGE_KEY } from './settings';

export { BACKEND_PUBLISHABLE_KEY, BACKEND_URL };

export type Backend = SupabaseClient;

export const backendClient: Backend = createClient(BACKEND_URL, BACKEND_PUBLISHABLE_KEY, {
  auth: { persistSession: true, autoRefreshToken: true, detectSessionInUrl: false, storageKey: SESSION_STORAGE_KEY },
});

// Backend answers: a pair of data and error; a flow that needs the data turns
// the error into a failure.
export function must<T>(answer: { data: T | null; error: unknown }): T {
  if (answer.error) throw answer.error;
  return answer.data as T;
}

// A procedure that answers a one-row list where a row is expected.
export function firstRow<T>(value: T | T[] | null | undefined): T | null {
  if (Array.isArray(value)) return value.length > 0 ? value[0] : null;
  return value ?? null;
}

export const nowIso = () => new Date().toISOString();
