-- Who may read and write what. Clients reach the tables as the roles anon
-- (no session) and authenticated (a member's session); row-level security
-- decides per row, column grants per column. Everything else goes through
-- the procedures, which check the caller's rights themselves.

-- The caller's profile, for the checks below. Security definer so that the
-- policies of profiles do not recurse into themselves.
create or replace function public.current_member_role() returns text
language sql stable security definer set search_path = public, pg_temp
as $$
  select role from public.profiles where id = auth.uid() and status = 'active'
$$;

create or replace function public.is_active_member() returns boolean
language sql stable security definer set search_path = public, pg_temp
as $$
  select exists (select 1 from public.profiles where id = auth.uid() and status = 'active')
$$;

create or replace function public.is_admin() returns boolean
language sql stable security definer set search_path = public, pg_temp
as $$
  select coalesce(public.current_member_role() in ('owner', 'admin'), false)
$$;

-- Whether the caller may read a group: public groups for every active member,
-- private ones for their members and the administrators.
create or replace function public.can_read_group(target uuid) returns boolean
language sql stable security definer set search_path = public, pg_temp
as $$
  select public.is_active_member() and exists (
    select 1 from public.groups g
    where g.id = target and g.archived_at is null and (
      g.visibility = 'public' or public.is_admin() or exists (
        select 1 from public.group_members m
        where m.group_id = g.id and m.user_id = auth.uid() and m.removed_at is null)))
$$;

-- Whether the caller may manage a group's members and messages: its owners
-- and moderators, and the administrators.
create or replace function public.can_moderate_group(target uuid) returns boolean
language sql stable security definer set search_path = public, pg_temp
as $$
  select public.is_admin() or (public.is_active_member() and exists (
    select 1 from public.group_members m
    where m.group_id = target and m.user_id = auth.uid() and m.removed_at is null
      and m.member_role in ('owner', 'moderator')))
$$;

create or replace function public.is_conversation_member(target uuid) returns boolean
language sql stable security definer set search_path = public, pg_temp
as $$
  select public.is_active_member() and exists (
    select 1 from public.direct_conversations c
    where c.id = target and auth.uid() in (c.user_low, c.user_high))
$$;

-- The caller's download credit: 20 downloads, one more for every 10 original
-- files the member shares, less the completed and the open downloads.
-- Administrators download without limit.
create or replace function public.my_download_credit()
returns table (unlimited boolean, available_credits integer, shared_tracks integer,
               used_credits integer, reserved_credits integer)
language sql stable security definer set search_path = public, pg_temp
as $$
  with counts as (
    select
      (select count(*) from public.tracks t
        where t.owner_id = auth.uid() and t.available and t.catalog_visible
          and t.downloaded_from_transfer is null)::integer as shared,
      (select count(*) from public.transfers x
        where x.receiver_id = auth.uid() and x.status = 'completed')::integer as used,
      (select count(*) from public.transfers x
        where x.receiver_id = auth.uid()
          and x.status in ('queued', 'waiting', 'downloading', 'verifying'))::integer as reserved)
  select public.is_admin(), greatest(0, 20 + shared / 10 - used - reserved), shared, used, reserved
  from counts
$$;

create or replace function public.download_credit_left() returns integer
language sql stable security definer set search_path = public, pg_temp
as $$
  select case when unlimited then 2147483647 else available_credits end from public.my_download_credit()
$$;

revoke all on function public.current_member_role(), public.is_active_member(), public.is_admin(),
  public.can_read_group(uuid), public.can_moderate_group(uuid), public.is_conversation_member(uuid),
  public.my_download_credit(), public.download_credit_left() from public, anon;
grant execute on function public.current_member_role(), public.is_active_member(), public.is_admin(),
  public.can_read_group(uuid), public.can_moderate_group(uuid), public.is_conversation_member(uuid),
  public.my_download_credit(), public.download_credit_left() to authenticated, service_role;

-- Table privileges: start from nothing and grant what the clients use.
revoke all on all tables in schema public from anon, authenticated;

alter table public.profiles enable row level security;
alter table public.music_folders enable row level security;
alter table public.tracks enable row level security;
alter table public.file_offers enable row level security;
alter table public.transfers enable row level security;
alter table public.dj_presence enable row level security;
alter table public.chart_entries enable row level security;
alter table public.chart_refresh_state enable row level security;
alter table public.groups enable row level security;
alter table public.group_members enable row level security;
alter table public.messages enable row level security;
alter table public.direct_conversations enable row level security;
alter table public.direct_messages enable row level security;
alter table public.catalog_refresh_requests enable row level security;
alter table public.admin_audit_log enable row level security;
alter table public.app_releases enable row level security;

-- profiles: one's own row, the active directory for active members, every row
-- for administrators. Changed only through the procedures.
grant select on public.profiles to authenticated;
create policy profiles_read on public.profiles for select to authenticated
  using (id = auth.uid() or (status = 'active' and public.is_active_member()) or public.is_admin());

-- music_folders: the owner's own rows; the counts and the visibility flag are
-- written by the procedures.
grant select on public.music_folders to authenticated;
grant insert (owner_id, local_path, display_name, enabled, authorization_confirmed_at)
  on public.music_folders to authenticated;
grant update (owner_id, local_path, display_name, enabled, authorization_confirmed_at,
  indexing_state, last_scan_at, last_local_update_at) on public.music_folders to authenticated;
create policy music_folders_read on public.music_folders for select to authenticated
  using (owner_id = auth.uid() or public.is_admin());
create policy music_folders_insert on public.music_folders for insert to authenticated
  with check (owner_id = auth.uid() and public.is_active_member());
create policy music_folders_update on public.music_folders for update to authenticated
  using (owner_id = auth.uid() and public.is_active_member())
  with check (owner_id = auth.uid());

-- tracks: one's own rows, and the community catalog for active members.
-- Created through the procedures; the owner may withdraw rows.
grant select (id, owner_id, folder_id, source_relative_path, shared_subpath, file_name, title, artist,
  album, version, genre, bpm, musical_key, release_year, metadata_comment, audio_format, bytes, blake3,
  local_modified_at_ms, metadata_origin, available, catalog_visible, catalog_state, index_revision,
  downloaded_from_transfer, created_at, updated_at) on public.tracks to authenticated;
grant update (available, catalog_visible, updated_at) on public.tracks to authenticated;
create policy tracks_read on public.tracks for select to authenticated
  using (owner_id = auth.uid() or (catalog_visible and public.is_active_member()) or public.is_admin());
create policy tracks_update on public.tracks for update to authenticated
  using (owner_id = auth.uid() and public.is_active_member())
  with check (owner_id = auth.uid());

-- file_offers: one's own offers; available offers of others for active members.
grant select on public.file_offers to authenticated;
grant insert (track_id, owner_id, p2p_ticket, endpoint_id, available, last_seen_at)
  on public.file_offers to authenticated;
grant update (track_id, owner_id, p2p_ticket, endpoint_id, available, last_seen_at)
  on public.file_offers to authenticated;
create policy file_offers_read on public.file_offers for select to authenticated
  using (owner_id = auth.uid() or (available and public.is_active_member()));
create policy file_offers_insert on public.file_offers for insert to authenticated
  with check (owner_id = auth.uid() and public.is_active_member()
    and exists (select 1 from public.tracks t where t.id = track_id and t.owner_id = auth.uid()));
create policy file_offers_update on public.file_offers for update to authenticated
  using (owner_id = auth.uid() and public.is_active_member())
  with check (owner_id = auth.uid()
    and exists (select 1 from public.tracks t where t.id = track_id and t.owner_id = auth.uid()));

-- transfers: rows where the member is the sender or the receiver. A receiver
-- may queue a request for another member's visible track; both sides move the
-- status along, neither can change who or what the row is about.
grant select on public.transfers to authenticated;
grant insert (track_id, sender_id, receiver_id, status) on public.transfers to authenticated;
grant update (status, error_message, retry_count, received_bytes, last_attempt_at, completed_at, updated_at)
  on public.transfers to authenticated;
create policy transfers_read on public.transfers for select to authenticated
  using (auth.uid() in (sender_id, receiver_id) or public.is_admin());
create policy transfers_insert on public.transfers for insert to authenticated
  with check (receiver_id = auth.uid() and status = 'queued' and public.is_active_member()
    and exists (select 1 from public.tracks t where t.id = track_id and t.owner_id = sender_id
                and t.available and t.catalog_visible)
    and public.download_credit_left() > 0);
create policy transfers_update on public.transfers for update to authenticated
  using (auth.uid() in (sender_id, receiver_id) and public.is_active_member())
  with check (auth.uid() in (sender_id, receiver_id));

-- dj_presence: readable by active members; written by heartbeat_dj_presence.
grant select on public.dj_presence to authenticated;
create policy dj_presence_read on public.dj_presence for select to authenticated
  using (public.is_active_member());

-- chart_entries: readable by active members; written by replace_chart_entries.
grant select on public.chart_entries to authenticated;
create policy chart_entries_read on public.chart_entries for select to authenticated
  using (public.is_active_member());

-- groups and their members: what can_read_group allows. Owners and moderators
-- of a group add members (and bring removed ones back).
grant select on public.groups to authenticated;
create policy groups_read on public.groups for select to authenticated
  using (public.can_read_group(id));

grant select on public.group_members to authenticated;
grant insert (group_id, user_id, member_role, removed_at) on public.group_members to authenticated;
grant update (group_id, user_id, member_role, removed_at) on public.group_members to authenticated;
create policy group_members_read on public.group_members for select to authenticated
  using (public.can_read_group(group_id));
create policy group_members_insert on public.group_members for insert to authenticated
  with check (member_role = 'member' and removed_at is null and public.can_moderate_group(group_id)
    and exists (select 1 from public.profiles p where p.id = user_id and p.status = 'active'));
create policy group_members_update on public.group_members for update to authenticated
  using (member_role = 'member' and public.can_moderate_group(group_id))
  with check (member_role = 'member' and removed_at is null);

-- messages: members of a readable group read what is not withdrawn and write
-- as themselves into groups they belong to.
grant select on public.messages to authenticated;
grant insert (group_id, sender_id, body) on public.messages to authenticated;
create policy messages_read on public.messages for select to authenticated
  using (public.can_read_group(group_id) and (removed_at is null or public.can_moderate_group(group_id)));
create policy messages_insert on public.messages for insert to authenticated
  with check (sender_id = auth.uid() and public.can_read_group(group_id)
    and exists (select 1 from public.group_members m where m.group_id = messages.group_id
                and m.user_id = auth.uid() and m.removed_at is null));

-- direct conversations: the two participants only.
grant select on public.direct_conversations to authenticated;
create policy direct_conversations_read on public.direct_conversations for select to authenticated
  using (auth.uid() in (user_low, user_high) and public.is_active_member());

grant select on public.direct_messages to authenticated;
grant insert (conversation_id, sender_id, body) on public.direct_messages to authenticated;
create policy direct_messages_read on public.direct_messages for select to authenticated
  using (public.is_conversation_member(conversation_id));
create policy direct_messages_insert on public.direct_messages for insert to authenticated
  with check (sender_id = auth.uid() and public.is_conversation_member(conversation_id));

-- catalog refresh requests: the member they are addressed to, administrators.
grant select on public.catalog_refresh_requests to authenticated;
create policy catalog_refresh_requests_read on public.catalog_refresh_requests for select to authenticated
  using ((target_user_id = auth.uid() and public.is_active_member()) or public.is_admin());

-- the audit log: administrators only.
grant select on public.admin_audit_log to authenticated;
create policy admin_audit_log_read on public.admin_audit_log for select to authenticated
  using (public.is_admin());

-- releases: public, read before sign-in too.
grant select on public.app_releases to anon, authenticated;
create policy app_releases_read on public.app_releases for select to anon, authenticated using (true);

-- chart_refresh_state and direct_conversations writes: procedures only.

-- Keep updated_at current on the rows clients change directly.
create or replace function public.touch_updated_at() returns trigger
language plpgsql
as $$
begin
  new.updated_at := now();
  return new;
end
$$;

create trigger profiles_touch before update on public.profiles
  for each row execute function public.touch_updated_at();
create trigger tracks_touch before update on public.tracks
  for each row execute function public.touch_updated_at();
create trigger transfers_touch before update on public.transfers
  for each row when (new.updated_at is not distinct from old.updated_at)
  execute function public.touch_updated_at();
