-- Search finds its candidates through the trigram index (the longest word of
-- the query) and the named owners, instead of reading the whole catalog.

create or replace function public.search_tracks_cursor_page(p_query text, p_genre text, p_owner_ids uuid[],
  p_edit_type text, p_media_format text, p_folder_year text, p_cursor_relevance double precision,
  p_cursor_created_at timestamptz, p_cursor_id uuid, p_limit integer) returns jsonb
language plpgsql stable security definer set search_path = public, extensions, pg_temp
as $$
declare
  me uuid := public.require_active_member();
  query_text text := lower(btrim(coalesce(p_query, '')));
  terms text[];
  longest text;
  whole text;
  owners uuid[] := coalesce(p_owner_ids, '{}');
  page_size integer := least(greatest(coalesce(p_limit, 100), 1), 200);
  found_rows jsonb;
  found_count integer;
  last_row jsonb;
begin
  if char_length(query_text) > 200 then
    raise exception 'La búsqueda es demasiado larga (máximo 200 caracteres).' using errcode = '22023';
  end if;
  terms := array(select '%' || public.like_escape(term) || '%'
                 from unnest(regexp_split_to_array(query_text, '\s+')) as term where term <> '');
  if cardinality(terms) = 0 and p_genre is null and p_media_format is null and p_edit_type is null then
    return jsonb_build_object('items', '[]'::jsonb, 'has_more', false, 'next_cursor', null);
  end if;
  -- The longest word finds the candidates through the trigram index; the
  -- others then narrow them down.
  longest := (select term from unnest(terms) as term order by char_length(term) desc limit 1);
  whole := '%' || public.like_escape(query_text) || '%';

  with candidates as (
    select t.id from public.tracks t
     where longest is not null and t.search_text like longest and t.search_text like all (terms)
       and t.available and t.catalog_visible
    union
    select t.id from public.tracks t
     where t.owner_id = any (owners) and t.available and t.catalog_visible
    union
    select t.id from public.tracks t
     where longest is null and t.available and t.catalog_visible
  ),
  -- Ranking sorts narrow rows; the page's full rows are read at the end.
  ranked as (
    select t.id, t.created_at,
           (case when query_text <> '' and lower(coalesce(t.title, '')) = query_text then 4
                 when query_text <> '' and t.search_text like whole then 3
                 else 1 end
            + case when t.owner_id = any (owners) then 1 else 0 end)::double precision as relevance
    from candidates c
    join public.tracks t on t.id = c.id
    join public.profiles p on p.id = t.owner_id and p.status = 'active'
    left join public.music_folders f on f.id = t.folder_id
    where (t.folder_id is null or f.enabled)
      and (p_genre is null or t.genre = p_genre)
      and (p_media_format is null or t.audio_format = upper(p_media_format))
      and (p_edit_type is null
           or lower(coalesce(t.version, '')) like '%' || public.like_escape(lower(p_edit_type)) || '%'
           or lower(t.file_name) like '%' || public.like_escape(lower(p_edit_type)) || '%')
      and (p_folder_year is null
           or coalesce(t.source_relative_path, '') like '%' || public.like_escape(p_folder_year) || '%'
           or coalesce(f.display_name, '') like '%' || public.like_escape(p_folder_year) || '%')
  ),
  page as (
    select r.* from ranked r
    where p_cursor_id is null
       or (r.relevance, r.created_at, r.id) < (p_cursor_relevance, p_cursor_created_at, p_cursor_id)
    order by r.relevance desc, r.created_at desc, r.id desc
    limit page_size + 1
  )
  select coalesce(jsonb_agg(jsonb_build_object(
           'id', t.id, 'owner_id', t.owner_id, 'folder_id', t.folder_id,
           'source_relative_path', t.source_relative_path, 'shared_subpath', t.shared_subpath,
           'file_name', t.file_name, 'title', t.title, 'artist', t.artist, 'album', t.album, 'version', t.version,
           'genre', t.genre, 'bpm', t.bpm, 'musical_key', t.musical_key, 'release_year', t.release_year,
           'audio_format', t.audio_format, 'bytes', t.bytes, 'blake3', t.blake3,
           'local_modified_at_ms', t.local_modified_at_ms, 'metadata_origin', t.metadata_origin,
           'available', t.available, 'catalog_visible', t.catalog_visible, 'catalog_state', t.catalog_state,
           'created_at', t.created_at, 'updated_at', t.updated_at, 'relevance', g.relevance)
           order by g.relevance desc, g.created_at desc, g.id desc), '[]'::jsonb),
         count(*)
    into found_rows, found_count
  from page g join public.tracks t on t.id = g.id;

  if found_count > page_size then
    found_rows := found_rows - page_size;
  end if;
  last_row := found_rows -> (jsonb_array_length(found_rows) - 1);
  return jsonb_build_object(
    'items', found_rows,
    'has_more', found_count > page_size,
    'next_cursor', case when found_count > page_size then jsonb_build_object(
      'relevance', last_row -> 'relevance', 'created_at', last_row -> 'created_at', 'id', last_row -> 'id') end);
end
$$;

