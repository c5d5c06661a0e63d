import { describe, expect, it, vi } from 'vitest';

import { BACKEND_PUBLISHABLE_KEY, BACKEND_URL, SESSION_STORAGE_KEY } from '../core/settings';
import { hasStoredSession } from './boot';

describe('start-up', () => {
  it('looks for the session where the backend client keeps it by default', async () => {
    // Sessions stored before the key was given explicitly stay found.
    const real = await vi.importActual<typeof import('@supabase/supabase-js')>('@supabase/supabase-js');
    const client = real.createClient(BACKEND_URL, BACKEND_PUBLISHABLE_KEY, {
      auth: { persistSession: false, autoRefreshToken: false },
      // Never connected here; Node 20 has no WebSocket of its own.
      realtime: { transport: class {} as never },
    }) as unknown as { storageKey: string };
    expect(client.storageKey).toBe(SESSION_STORAGE_KEY);
  });

  it.each([
    ['no stored session', () => null, false],
    ['a stored session', (key: string) => (key === SESSION_STORAGE_KEY ? '{}' : null), true],
    [
      'storage that cannot be read',
      () => {
        throw new Error('denied');
      },
      true,
    ],
  ])('%s', (_name, getItem, expected) => {
    expect(hasStoredSession({ getItem })).toBe(expected);
  });
});
