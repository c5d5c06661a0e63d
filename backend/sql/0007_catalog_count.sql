-- The catalog's size, as the dashboard shows it to every member every
-- half-minute: read from a small index of the shared rows by owner, one
-- active member at a time, instead of a pass over the whole table. The
-- plan no longer hangs on how many members the statistics believe are
-- active (believing one, the planner walked the table once per member).

create index if not exists tracks_shared_owner_idx on public.tracks (owner_id)
  where available and catalog_visible;

create or replace function public.get_available_track_count(p_genre text) returns bigint
language plpgsql stable security definer set search_path = public, pg_temp
as $$
begin
  perform public.require_active_member();
  if p_genre is null then
    return (select coalesce(sum(n.tracks), 0)::bigint
            from public.profiles p
            cross join lateral (select count(*) as tracks from public.tracks t
                                where t.owner_id = p.id and t.available and t.catalog_visible) n
            where p.status = 'active');
  end if;
  return (select coalesce(sum(n.tracks), 0)::bigint
          from public.profiles p
          cross join lateral (select count(*) as tracks from public.tracks t
                              where t.owner_id = p.id and t.available and t.catalog_visible and t.genre = p_genre) n
          where p.status = 'active');
end
$$;
