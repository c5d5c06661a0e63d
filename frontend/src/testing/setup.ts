// Unit tests never reach a backend: the client is a stub that the fakes of
// testing/fakes.ts replace.
import { vi } from 'vitest';

vi.mock('@supabase/supabase-js', () => ({ createClient: () => ({}) }));
