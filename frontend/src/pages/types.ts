// What the shell hands to every page. A page takes the members it needs.
import type { Session } from '@supabase/supabase-js';

import type { PageLabel } from '../core/constants';
import type { Profile, Track } from '../core/types';

export interface SearchRequest {
  id: string;
  query: string;
}

export interface PageProps {
  session: Session;
  userId: string;
  profile: Profile;
  refreshProfile: () => Promise<void>;
  directory: Profile[];
  online: ReadonlySet<string>;
  djToOpen: Profile | null;
  searchRequest: SearchRequest | null;
  playTrack: (track: Track) => void;
  startDownload: (track: Track) => void;
  requestSearch: (text: string) => void;
  openDjBrowser: (dj: Profile) => void;
}

export type PageComponent = (props: PageProps) => React.ReactNode;
export type PageTable = Record<PageLabel, PageComponent>;
