-- Search pages that cost what the page shows, not what the query matches.
--
-- Results are ordered by relevance, then newest first. Relevance takes five
-- values (an exact title 4, the whole query in the text 3, the words apart 1,
-- plus 1 for a DJ whose name holds the query), so a page is read tier by
-- tier. Each tier is first looked for among the newest rows of the catalog,
-- read in date order from the cursor a window at a time (a common word fills
-- a page from one window). When the first window does not fill the page, the
-- rest of the tier is read whichever way that window shows to be cheaper: on
-- in date order, window after window, or through the index that finds the
-- tier's rows (the title, the words' trigrams or the DJs) and sorted by date.
-- The query's text is always a bound value; the statements below are fixed
-- text.

create index if not exists tracks_title_lower_idx on public.tracks (lower(coalesce(title, '')))
  where available and catalog_visible;

-- Conditions on one track `t`. $1 query, $2 whole-query pattern, $3 word
-- patterns, $4 DJs, $5 genre, $6 format, $7 edit type, $8 folder year. The
-- member and folder checks are per-row subqueries, so the track drives every
-- plan; they come last, so rows the words rule out never reach them.
create or replace function public.search_sql(part text) returns text
language sql immutable
as $$
  select case part
    when 'relevance' then
      '(case when $1 <> '''' and lower(coalesce(t.title, '''')) = $1 then 4 '
      || 'when $1 <> '''' and t.search_text like $2 then 3 else 1 end '
      || '+ case when t.owner_id = any ($4) then 1 else 0 end)::double precision'
    when 'matches' then
      '(cardinality($3) = 0 or t.search_text like all ($3) or t.owner_id = any ($4)) '
      || 'and ($5::text is null or t.genre = $5) '
      || 'and ($6::text is null or t.audio_format = upper($6)) '
      || 'and ($7::text is null or lower(coalesce(t.version, '''')) like ''%'' || public.like_escape(lower($7)) || ''%'' '
      || '     or lower(t.file_name) like ''%'' || public.like_escape(lower($7)) || ''%'') '
      || 'and ($8::text is null or coalesce(t.source_relative_path, '''') like ''%'' || public.like_escape($8) || ''%'' '
      || '     or coalesce((select f.display_name from public.music_folders f where f.id = t.folder_id), '''') '
      || '        like ''%'' || public.like_escape($8) || ''%'') '
      || 'and (select p.status from public.profiles p where p.id = t.owner_id) = ''active'' '
      || 'and (t.folder_id is null or (select f.enabled from public.music_folders f where f.id = t.folder_id))'
    when 'title' then 'lower(coalesce(t.title, '''')) = $1'
    when 'owner' then 't.owner_id = any ($4)'
    when 'whole' then 't.search_text like $2'
  end
$$;

-- One window: the newest `window_size` visible rows older than the boundary,
-- in date order. Answers the matching rows with their tiers, how many rows
-- were read, where the window ended, and how many of its rows each index
-- would also have returned.
create or replace function public.search_window(query_text text, whole text, terms text[], owners uuid[],
  p_genre text, p_media_format text, p_edit_type text, p_folder_year text, word_anchor text,
  from_date timestamptz, from_id uuid, window_size integer,
  out ids uuid[], out tiers double precision[], out scanned integer, out end_date timestamptz, out end_id uuid,
  out by_words integer, out by_whole integer, out by_title integer, out by_owner integer)
language plpgsql stable set search_path = public, extensions, pg_temp
as $$
begin
  execute 'with scanned as (select t.id, t.created_at, t.owner_id, t.folder_id, t.title, t.version, t.genre, '
      || 't.audio_format, t.file_name, t.source_relative_path, t.search_text from public.tracks t '
      || 'where t.available and t.catalog_visible and ($9::timestamptz is null or (t.created_at, t.id) < ($9, $10)) '
      || 'order by t.created_at desc, t.id desc limit $11), '
      || 'judged as (select t.id, t.created_at, ' || public.search_sql('relevance') || ' as rel, '
      || public.search_sql('matches') || ' as hit, ' || coalesce(word_anchor, 'false') || ' as words, '
      || public.search_sql('whole') || ' as whole, ' || public.search_sql('title') || ' as title, '
      || public.search_sql('owner') || ' as owner from scanned t) '
      || 'select coalesce(array_agg(id order by created_at desc, id desc) filter (where hit), ''{}''), '
      || 'coalesce(array_agg(rel order by created_at desc, id desc) filter (where hit), ''{}''), '
      || 'count(*)::integer, (array_agg(created_at order by created_at, id))[1], '
      || '(array_agg(id order by created_at, id))[1], count(*) filter (where words)::integer, '
      || 'count(*) filter (where whole)::integer, count(*) filter (where title)::integer, '
      || 'count(*) filter (where owner)::integer from judged'
    into ids, tiers, scanned, end_date, end_id, by_words, by_whole, by_title, by_owner
    using query_text, whole, terms, owners, p_genre, p_media_format, p_edit_type, p_folder_year,
          from_date, from_id, window_size;
end
$$;

create or replace function public.search_tracks_page(p_query text, p_genre text, p_owner_ids uuid[],
  p_edit_type text, p_media_format text, p_folder_year text, p_cursor_relevance double precision,
  p_cursor_created_at timestamptz, p_cursor_id uuid, p_limit integer, p_window integer) returns jsonb
language plpgsql stable security definer set search_path = public, extensions, pg_temp
as $$
declare
  query_text text := lower(btrim(coalesce(p_query, '')));
  terms text[];
  whole text;
  word_anchor text;
  owners uuid[] := coalesce(p_owner_ids, '{}');
  page_size integer := least(greatest(coalesce(p_limit, 100), 1), 200);
  window_size integer := greatest(coalesce(p_window, 2000), 1);
  table_rows double precision;
  need integer;
  tier integer;
  tiers integer[];
  -- The rows taken, in page order.
  taken_ids uuid[] := '{}';
  taken_rel double precision[] := '{}';
  -- The first window from the newest row, kept for the tiers that start there.
  top_window record;
  have_top boolean := false;
  win record;
  found_ids uuid[];
  wanted integer;
  tier_hits integer;
  anchor text;
  scanned_total double precision;
  hits_total double precision;
  anchor_total double precision;
  i integer;
  saved_seqscan text;
  saved_indexscan text;
  saved_bitmapscan text;
  found_rows jsonb;
  last_row jsonb;
begin
  perform public.require_active_member();
  if char_length(query_text) > 200 then
    raise exception 'La búsqueda es demasiado larga (máximo 200 caracteres).' using errcode = '22023';
  end if;
  terms := array(select '%' || public.like_escape(term) || '%'
                 from unnest(regexp_split_to_array(query_text, '\s+')) as term where term <> '');
  if cardinality(terms) = 0 and p_genre is null and p_media_format is null and p_edit_type is null then
    return jsonb_build_object('items', '[]'::jsonb, 'has_more', false, 'next_cursor', null);
  end if;
  if p_cursor_id is not null and (p_cursor_relevance is null or p_cursor_created_at is null) then
    return jsonb_build_object('items', '[]'::jsonb, 'has_more', false, 'next_cursor', null);
  end if;
  whole := '%' || public.like_escape(query_text) || '%';
  -- The trigram index finds words of three letters or more, one condition
  -- each (it takes no list).
  word_anchor := (select string_agg(format('t.search_text like ($3)[%s]', n), ' and ')
                  from unnest(terms) with ordinality as w(term, n)
                  where char_length(w.term) >= 5);
  table_rows := greatest((select reltuples from pg_class where oid = 'public.tracks'::regclass), 1);
  need := page_size + 1;

  -- The tiers that can hold rows, best first; with one word the whole query
  -- and the words apart are the same.
  tiers := array(select v from unnest(array[5, 4, 3, 2, 1]) as v
                 where (v not in (5, 2) or cardinality(owners) > 0)
                   and (v not in (5, 4, 3) or query_text <> '')
                   and (v <> 1 or query_text = '' or cardinality(terms) > 1)
                   and (p_cursor_id is null or v <= p_cursor_relevance));

  foreach tier in array tiers loop
    exit when cardinality(taken_ids) >= need;
    wanted := need - cardinality(taken_ids);
    -- The cursor's tier goes on from the cursor; the ones below it start
    -- from the newest row.
    if p_cursor_id is not null and tier = p_cursor_relevance then
      select * into win from public.search_window(query_text, whole, terms, owners, p_genre, p_media_format,
        p_edit_type, p_folder_year, word_anchor, p_cursor_created_at, p_cursor_id, window_size);
    else
      if not have_top then
        select * into top_window from public.search_window(query_text, whole, terms, owners, p_genre,
          p_media_format, p_edit_type, p_folder_year, word_anchor, null, null, window_size);
        have_top := true;
      end if;
      win := top_window;
    end if;

    -- The tier's index, if it has one.
    anchor := case tier
      when 1 then word_anchor
      when 2 then public.search_sql('owner')
      when 3 then case when char_length(query_text) >= 3 then public.search_sql('whole') end
      when 4 then '(' || public.search_sql('title') || ' or (' || public.search_sql('owner') || ' and '
                  || public.search_sql('whole') || '))'
      else '(' || public.search_sql('title') || ' and ' || public.search_sql('owner') || ')' end;
    scanned_total := 0;
    hits_total := 0;
    anchor_total := 0;
    loop
      found_ids := '{}';
      tier_hits := 0;
      for i in 1 .. coalesce(cardinality(win.ids), 0) loop
        if win.tiers[i] = tier then
          tier_hits := tier_hits + 1;
          if cardinality(found_ids) < wanted then
            found_ids := found_ids || win.ids[i];
          end if;
        end if;
      end loop;
      taken_ids := taken_ids || found_ids;
      taken_rel := taken_rel || array_fill(tier::double precision, array[cardinality(found_ids)]);
      wanted := wanted - cardinality(found_ids);
      -- Done when the tier filled the page or the catalog ended.
      exit when wanted = 0 or win.scanned < window_size;

      -- The rows each way would still read, from the windows read so far
      -- (a tier's rows can come in runs, so every window counts): in date
      -- order, until the tier's density gives the rows wanted; through the
      -- index, the index's share of those windows over the whole table.
      scanned_total := scanned_total + win.scanned;
      hits_total := hits_total + tier_hits;
      anchor_total := anchor_total + case tier
        when 1 then win.by_words when 2 then win.by_owner when 3 then win.by_whole
        when 4 then win.by_title + win.by_owner else win.by_title end;
      exit when wanted * scanned_total / greatest(hits_total, 0.5)
        > coalesce(table_rows * anchor_total / scanned_total, table_rows / 4);

      -- On in date order: the next window.
      select * into win from public.search_window(query_text, whole, terms, owners, p_genre, p_media_format,
        p_edit_type, p_folder_year, word_anchor, win.end_date, win.end_id, window_size);
    end loop;

    if wanted > 0 and win.scanned >= window_size then
      -- Through the index, with bitmap scans only so the index drives the
      -- plan; a tier without an index (words shorter than three letters) is
      -- read in one pass over the table instead.
      saved_seqscan := current_setting('enable_seqscan');
      saved_indexscan := current_setting('enable_indexscan');
      saved_bitmapscan := current_setting('enable_bitmapscan');
      perform set_config(case when anchor is null then 'enable_bitmapscan' else 'enable_seqscan' end, 'off', true);
      perform set_config('enable_indexscan', 'off', true);
      execute 'select coalesce(array_agg(id order by created_at desc, id desc), ''{}'') from ('
          || 'select t.id, t.created_at from public.tracks t where t.available and t.catalog_visible and '
          || coalesce(anchor || ' and ', '') || public.search_sql('matches') || ' and ' || public.search_sql('relevance')
          || ' = $9 and (t.created_at, t.id) < ($10, $11) order by t.created_at desc, t.id desc limit $12) x'
        into found_ids
        using query_text, whole, terms, owners, p_genre, p_media_format, p_edit_type, p_folder_year, tier,
              win.end_date, win.end_id, wanted;
      perform set_config('enable_seqscan', saved_seqscan, true);
      perform set_config('enable_indexscan', saved_indexscan, true);
      perform set_config('enable_bitmapscan', saved_bitmapscan, true);
      taken_ids := taken_ids || found_ids;
      taken_rel := taken_rel || array_fill(tier::double precision, array[cardinality(found_ids)]);
    end if;
  end loop;

  select coalesce(jsonb_agg(jsonb_build_object(
           'id', t.id, 'owner_id', t.owner_id, 'folder_id', t.folder_id,
           'source_relative_path', t.source_relative_path, 'shared_subpath', t.shared_subpath,
           'file_name', t.file_name, 'title', t.title, 'artist', t.artist, 'album', t.album, 'version', t.version,
           'genre', t.genre, 'bpm', t.bpm, 'musical_key', t.musical_key, 'release_year', t.release_year,
           'audio_format', t.audio_format, 'bytes', t.bytes, 'blake3', t.blake3,
           'local_modified_at_ms', t.local_modified_at_ms, 'metadata_origin', t.metadata_origin,
           'available', t.available, 'catalog_visible', t.catalog_visible, 'catalog_state', t.catalog_state,
           'created_at', t.created_at, 'updated_at', t.updated_at, 'relevance', x.rel)
           order by x.n), '[]'::jsonb)
    into found_rows
  from unnest(taken_ids[1:page_size], taken_rel[1:page_size]) with ordinality as x(id, rel, n)
  join public.tracks t on t.id = x.id;

  last_row := found_rows -> (jsonb_array_length(found_rows) - 1);
  return jsonb_build_object(
    'items', found_rows,
    'has_more', cardinality(taken_ids) > page_size,
    'next_cursor', case when cardinality(taken_ids) > page_size then jsonb_build_object(
      'relevance', last_row -> 'relevance', 'created_at', last_row -> 'created_at', 'id', last_row -> 'id') end);
end
$$;

create or replace function public.search_tracks_cursor_page(p_query text, p_genre text, p_owner_ids uuid[],
  p_edit_type text, p_media_format text, p_folder_year text, p_cursor_relevance double precision,
  p_cursor_created_at timestamptz, p_cursor_id uuid, p_limit integer) returns jsonb
language sql stable security definer set search_path = public, pg_temp
as $$
  select public.search_tracks_page(p_query, p_genre, p_owner_ids, p_edit_type, p_media_format, p_folder_year,
    p_cursor_relevance, p_cursor_created_at, p_cursor_id, p_limit, 2000)
$$;

revoke execute on function public.search_sql(text) from public, anon, authenticated;
revoke execute on function public.search_window(text, text, text[], uuid[], text, text, text, text, text,
  timestamptz, uuid, integer) from public, anon, authenticated;
revoke execute on function public.search_tracks_page(text, text, uuid[], text, text, text, double precision,
  timestamptz, uuid, integer, integer) from public, anon, authenticated;
