-- Profiles created at sign-up, membership of the public rooms, the storage
-- buckets and the realtime publication.

-- A new account gets a pending profile named from its sign-up metadata.
create or replace function public.create_profile_for_new_user() returns trigger
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  name text := left(btrim(coalesce(new.raw_user_meta_data ->> 'artist_name', '')), 80);
  link text := left(btrim(coalesce(new.raw_user_meta_data ->> 'professional_link', '')), 500);
begin
  if char_length(name) < 2 then
    name := left(split_part(new.email, '@', 1), 80);
  end if;
  if char_length(name) < 1 then
    name := 'DJ';
  end if;
  insert into public.profiles (id, artist_name, professional_link, role, status)
  values (new.id, name, nullif(link, ''), 'dj', 'pending');
  return new;
end
$$;

create trigger on_auth_user_created after insert on auth.users
  for each row execute function public.create_profile_for_new_user();

-- Every active member belongs to every public room: when a member becomes
-- active, and when a public room is created.
create or replace function public.join_public_groups() returns trigger
language plpgsql security definer set search_path = public, pg_temp
as $$
begin
  if new.status = 'active' and (tg_op = 'INSERT' or old.status is distinct from 'active') then
    insert into public.group_members (group_id, user_id, member_role)
    select g.id, new.id, 'member' from public.groups g
    where g.visibility = 'public' and g.archived_at is null
    on conflict (group_id, user_id) do update set removed_at = null
      where public.group_members.removed_at is not null;
  end if;
  return new;
end
$$;

create trigger profiles_join_public_groups after insert or update of status on public.profiles
  for each row execute function public.join_public_groups();

create or replace function public.fill_public_group() returns trigger
language plpgsql security definer set search_path = public, pg_temp
as $$
begin
  if new.visibility = 'public' then
    insert into public.group_members (group_id, user_id, member_role)
    select new.id, p.id, 'member' from public.profiles p where p.status = 'active'
    on conflict (group_id, user_id) do nothing;
  end if;
  return new;
end
$$;

create trigger groups_fill_public after insert on public.groups
  for each row execute function public.fill_public_group();

revoke all on function public.create_profile_for_new_user(), public.join_public_groups(),
  public.fill_public_group() from public, anon, authenticated;

-- Storage: profile photos under the member's own folder ("<user id>/..."),
-- readable by every active member so any of them can sign a fresh URL for a
-- photo whose link expired; and the public bucket of application releases,
-- written only with the service key.
insert into storage.buckets (id, name, public, file_size_limit, allowed_mime_types)
values ('profile-photos', 'profile-photos', false, 5242880, array['image/jpeg', 'image/png', 'image/webp']),
       ('app-releases', 'app-releases', true, null, null)
on conflict (id) do nothing;

create policy profile_photos_read on storage.objects for select to authenticated
  using (bucket_id = 'profile-photos' and public.is_active_member());
create policy profile_photos_insert on storage.objects for insert to authenticated
  with check (bucket_id = 'profile-photos' and public.is_active_member()
    and (storage.foldername(name))[1] = auth.uid()::text
    and storage.filename(name) ~ '^profile-[0-9]{1,16}\.(jpg|jpeg|png|webp)$'
    and array_length(storage.foldername(name), 1) = 1);
create policy profile_photos_update on storage.objects for update to authenticated
  using (bucket_id = 'profile-photos' and (storage.foldername(name))[1] = auth.uid()::text)
  with check (bucket_id = 'profile-photos' and (storage.foldername(name))[1] = auth.uid()::text);
create policy profile_photos_delete on storage.objects for delete to authenticated
  using (bucket_id = 'profile-photos' and (storage.foldername(name))[1] = auth.uid()::text);
create policy app_releases_read on storage.objects for select to anon, authenticated
  using (bucket_id = 'app-releases');

-- Realtime: the tables whose changes the clients watch.
alter publication supabase_realtime add table
  public.profiles, public.music_folders, public.transfers, public.dj_presence, public.chart_entries,
  public.groups, public.group_members, public.messages, public.direct_messages,
  public.catalog_refresh_requests, public.admin_audit_log;
