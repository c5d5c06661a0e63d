// Backend rows as the front end reads them (snake_case, as stored).

export type Role = 'owner' | 'admin' | 'moderator' | 'dj';

export interface Profile {
  id: string;
  artist_name: string | null;
  email: string | null;
  role: Role | string | null;
  status: string | null;
  photo_url: string | null;
  bio?: string | null;
  city?: string | null;
  country?: string | null;
  professional_link?: string | null;
  updated_at?: string | null;
}

export const isAdministrator = (profile: Pick<Profile, 'role'> | null | undefined) =>
  profile?.role === 'owner' || profile?.role === 'admin';

export interface MusicFolder {
  id: string;
  owner_id: string;
  local_path: string;
  display_name: string | null;
  enabled: boolean;
  indexing_state: string | null;
  indexed_file_count: number | null;
  reported_file_count?: number | null;
  ready_file_count?: number | null;
  browser_visible?: boolean | null;
  created_at?: string | null;
}

export interface Track {
  id: string;
  owner_id: string;
  folder_id: string | null;
  source_relative_path: string | null;
  shared_subpath?: string | null;
  file_name: string;
  title?: string | null;
  artist?: string | null;
  version?: string | null;
  genre?: string | null;
  bpm?: number | null;
  musical_key?: string | null;
  audio_format?: string | null;
  bytes: number | string;
  blake3?: string | null;
  local_modified_at_ms?: number | string | null;
  metadata_origin?: string | null;
  available?: boolean;
  catalog_visible?: boolean;
  catalog_state?: string | null;
  created_at?: string;
}

export interface FileOffer {
  id: string;
  track_id: string;
  owner_id: string;
  p2p_ticket: string;
  endpoint_id: string;
  available: boolean;
  last_seen_at: string | null;
  tracks?: Track | null;
}

export type TransferStatus = 'queued' | 'waiting' | 'downloading' | 'verifying' | 'completed' | 'cancelled' | 'failed';

export interface Transfer {
  id: string;
  track_id: string;
  sender_id: string;
  receiver_id: string;
  status: TransferStatus;
  error_message?: string | null;
  retry_count?: number | null;
  received_bytes?: number | null;
  requested_at?: string;
  last_attempt_at?: string | null;
  completed_at?: string | null;
  updated_at?: string | null;
  tracks?: Track | null;
}

export const OPEN_TRANSFER_STATUSES: TransferStatus[] = ['queued', 'waiting', 'downloading', 'verifying'];
