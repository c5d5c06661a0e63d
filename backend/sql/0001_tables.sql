-- The community's tables. Members are the authentication users; every other
-- row hangs off a member's profile. Times are timestamptz, set by the backend
-- unless a client writes them.

create extension if not exists pg_trgm with schema extensions;

create table public.profiles (
  id uuid primary key references auth.users (id) on delete cascade,
  artist_name text not null check (char_length(artist_name) between 1 and 80),
  -- E-mail addresses stay in auth.users: the directory is readable by every
  -- member, so this column is kept empty; a member reads their own address
  -- from the session and administrators through admin_list_profiles.
  email text check (email is null),
  role text not null default 'dj' check (role in ('owner', 'admin', 'moderator', 'dj')),
  status text not null default 'pending' check (status in ('pending', 'active', 'suspended')),
  photo_url text check (char_length(photo_url) <= 4096),
  bio text check (char_length(bio) <= 2000),
  city text check (char_length(city) <= 120),
  country text check (char_length(country) <= 120),
  professional_link text check (char_length(professional_link) <= 500),
  reviewed_at timestamptz,
  reviewed_by uuid references auth.users (id) on delete set null,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
-- Exactly one protected creator account.
create unique index profiles_single_owner on public.profiles ((true)) where role = 'owner';
create index profiles_status_name_idx on public.profiles (status, artist_name);

create table public.music_folders (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null default auth.uid() references public.profiles (id) on delete cascade,
  local_path text not null check (char_length(local_path) between 1 and 4096),
  display_name text not null check (char_length(display_name) between 1 and 255),
  enabled boolean not null default true,
  authorization_confirmed_at timestamptz,
  created_at timestamptz not null default now(),
  indexing_state text not null default 'idle'
    check (indexing_state in ('idle', 'scanning', 'cataloging', 'preparing', 'ready', 'error')),
  indexed_file_count integer not null default 0 check (indexed_file_count >= 0),
  reported_file_count integer not null default 0 check (reported_file_count >= 0),
  ready_file_count integer not null default 0 check (ready_file_count >= 0),
  index_revision bigint not null default 0,
  browser_visible boolean not null default true,
  last_scan_at timestamptz,
  last_local_update_at timestamptz,
  unique (owner_id, local_path)
);

create table public.tracks (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null references public.profiles (id) on delete cascade,
  folder_id uuid references public.music_folders (id) on delete cascade,
  source_relative_path text check (char_length(source_relative_path) <= 4096),
  shared_subpath text not null default '' check (char_length(shared_subpath) <= 4096),
  file_name text not null check (char_length(file_name) between 1 and 1024),
  title text,
  artist text,
  album text,
  version text,
  genre text,
  bpm numeric(7, 3) check (bpm > 0 and bpm < 1000),
  musical_key text,
  release_year integer,
  metadata_comment text,
  audio_format text,
  bytes bigint not null default 0 check (bytes >= 0),
  blake3 text,
  local_modified_at_ms bigint not null default 0,
  metadata_origin text not null default 'filename',
  available boolean not null default true,
  catalog_visible boolean not null default true,
  catalog_state text not null default 'cataloged' check (catalog_state in ('cataloged', 'ready')),
  index_revision bigint not null default 0,
  -- A copy registered after a download is not counted as an original share.
  downloaded_from_transfer uuid,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  search_text text generated always as (lower(
    coalesce(title, '') || ' ' || coalesce(artist, '') || ' ' || coalesce(version, '') || ' ' ||
    coalesce(genre, '') || ' ' || file_name || ' ' || coalesce(source_relative_path, ''))) stored,
  unique (folder_id, source_relative_path)
);
create index tracks_owner_created_idx on public.tracks (owner_id, created_at desc);
create index tracks_owner_blake3_idx on public.tracks (owner_id, blake3);
create index tracks_folder_subpath_idx on public.tracks (folder_id, shared_subpath, file_name);
create index tracks_unenriched_idx on public.tracks (owner_id, id) where metadata_origin = 'filename';
create index tracks_catalog_created_idx on public.tracks (created_at desc, id desc)
  where available and catalog_visible;
create index tracks_search_trgm_idx on public.tracks using gin (search_text extensions.gin_trgm_ops);

create table public.file_offers (
  id uuid primary key default gen_random_uuid(),
  track_id uuid not null references public.tracks (id) on delete cascade,
  owner_id uuid not null default auth.uid() references public.profiles (id) on delete cascade,
  p2p_ticket text not null check (char_length(p2p_ticket) between 1 and 8192),
  endpoint_id text not null check (char_length(endpoint_id) between 1 and 500),
  available boolean not null default true,
  last_seen_at timestamptz not null default now(),
  created_at timestamptz not null default now(),
  unique (track_id, owner_id)
);
create index file_offers_owner_idx on public.file_offers (owner_id, track_id);

create table public.transfers (
  id uuid primary key default gen_random_uuid(),
  track_id uuid not null references public.tracks (id) on delete cascade,
  sender_id uuid not null references public.profiles (id) on delete cascade,
  receiver_id uuid not null default auth.uid() references public.profiles (id) on delete cascade,
  status text not null default 'queued'
    check (status in ('queued', 'waiting', 'downloading', 'verifying', 'completed', 'cancelled', 'failed')),
  error_message text check (char_length(error_message) <= 2000),
  retry_count integer not null default 0 check (retry_count >= 0),
  received_bytes bigint not null default 0 check (received_bytes >= 0),
  requested_at timestamptz not null default now(),
  last_attempt_at timestamptz,
  completed_at timestamptz,
  updated_at timestamptz not null default now(),
  check (sender_id <> receiver_id)
);
create index transfers_receiver_idx on public.transfers (receiver_id, requested_at desc);
create index transfers_sender_idx on public.transfers (sender_id, status, requested_at);
create index transfers_track_idx on public.transfers (track_id);

create table public.dj_presence (
  user_id uuid primary key references public.profiles (id) on delete cascade,
  endpoint_id text not null,
  last_seen_at timestamptz not null default now()
);
create index dj_presence_seen_idx on public.dj_presence (last_seen_at);

create table public.chart_entries (
  id uuid primary key default gen_random_uuid(),
  genre text,
  rank integer not null,
  title text not null,
  artist text,
  source_name text not null,
  source_url text,
  source_item_id text,
  image_url text,
  published_at timestamptz,
  fetched_at timestamptz not null default now()
);
create index chart_entries_order_idx on public.chart_entries (source_name, rank);

-- One row: who last claimed the chart refresh and when.
create table public.chart_refresh_state (
  id boolean primary key default true check (id),
  claimed_by uuid references public.profiles (id) on delete set null,
  claimed_at timestamptz
);

create table public.groups (
  id uuid primary key default gen_random_uuid(),
  name text not null check (char_length(name) between 2 and 80),
  description text check (char_length(description) <= 500),
  visibility text not null default 'public' check (visibility in ('public', 'private')),
  created_by uuid references public.profiles (id) on delete set null,
  archived_at timestamptz,
  created_at timestamptz not null default now()
);

create table public.group_members (
  group_id uuid not null references public.groups (id) on delete cascade,
  user_id uuid not null references public.profiles (id) on delete cascade,
  member_role text not null default 'member' check (member_role in ('owner', 'moderator', 'member')),
  removed_at timestamptz,
  joined_at timestamptz not null default now(),
  primary key (group_id, user_id)
);
create index group_members_user_idx on public.group_members (user_id);

create table public.messages (
  id uuid primary key default gen_random_uuid(),
  group_id uuid not null references public.groups (id) on delete cascade,
  sender_id uuid not null default auth.uid(),
  body text not null check (char_length(body) between 1 and 4000),
  created_at timestamptz not null default now(),
  removed_at timestamptz,
  removed_by uuid,
  removal_reason text,
  constraint messages_sender_id_fkey foreign key (sender_id) references public.profiles (id) on delete cascade,
  constraint messages_removed_by_fkey foreign key (removed_by) references public.profiles (id) on delete set null
);
create index messages_group_idx on public.messages (group_id, created_at);

create table public.direct_conversations (
  id uuid primary key default gen_random_uuid(),
  user_low uuid not null references public.profiles (id) on delete cascade,
  user_high uuid not null references public.profiles (id) on delete cascade,
  created_at timestamptz not null default now(),
  check (user_low < user_high),
  unique (user_low, user_high)
);

create table public.direct_messages (
  id uuid primary key default gen_random_uuid(),
  conversation_id uuid not null references public.direct_conversations (id) on delete cascade,
  sender_id uuid not null default auth.uid() references public.profiles (id) on delete cascade,
  body text not null check (char_length(body) between 1 and 4000),
  created_at timestamptz not null default now(),
  read_at timestamptz,
  removed_at timestamptz
);
create index direct_messages_conversation_idx on public.direct_messages (conversation_id, created_at);

create table public.catalog_refresh_requests (
  id uuid primary key default gen_random_uuid(),
  target_user_id uuid not null references public.profiles (id) on delete cascade,
  requested_by uuid references public.profiles (id) on delete set null,
  status text not null default 'pending' check (status in ('pending', 'running', 'completed', 'failed')),
  changed_files integer not null default 0,
  failure_message text,
  created_at timestamptz not null default now(),
  claimed_at timestamptz,
  completed_at timestamptz
);
create index catalog_refresh_requests_target_idx on public.catalog_refresh_requests (target_user_id, status);

create table public.admin_audit_log (
  id uuid primary key default gen_random_uuid(),
  actor_id uuid references public.profiles (id) on delete set null,
  actor_role text not null,
  action text not null,
  target_id uuid,
  summary text not null,
  created_at timestamptz not null default now()
);
create index admin_audit_log_created_idx on public.admin_audit_log (created_at desc);

create table public.app_releases (
  id uuid primary key default gen_random_uuid(),
  platform text not null,
  version text not null,
  download_url text not null,
  sha256 text not null check (sha256 ~ '^[0-9a-f]{64}$'),
  notes text,
  mandatory boolean not null default false,
  published_at timestamptz not null default now(),
  unique (platform, version)
);
