import type { Session } from '@supabase/supabase-js';

import type { Profile } from '../core/types';

export interface AppShellProps {
  session: Session;
  profile: Profile;
  refreshProfile: () => Promise<void>;
}

export function AppShell({ profile }: AppShellProps) {
  return <main className="app-shell">{profile.artist_name}</main>;
}
