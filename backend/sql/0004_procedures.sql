-- The remote procedures the clients call. Each one runs with the owner's
-- rights (security definer) and checks the caller itself; arguments are only
-- ever values in static statements, never pieces of SQL.

-- Refusals ------------------------------------------------------------------

create or replace function public.require_member() returns uuid
language plpgsql stable security definer set search_path = public, pg_temp
as $$
declare
  me uuid := auth.uid();
begin
  if me is null then
    raise exception 'not authenticated' using errcode = '42501';
  end if;
  return me;
end
$$;

create or replace function public.require_active_member() returns uuid
language plpgsql stable security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_member();
begin
  if not public.is_active_member() then
    raise exception 'Cuenta no activa: un administrador debe aprobarla.' using errcode = '42501';
  end if;
  return me;
end
$$;

create or replace function public.require_admin() returns uuid
language plpgsql stable security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_active_member();
begin
  if not public.is_admin() then
    raise exception 'permission denied: solo los administradores pueden hacer esto.' using errcode = '42501';
  end if;
  return me;
end
$$;

create or replace function public.require_owner() returns uuid
language plpgsql stable security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_active_member();
begin
  if public.current_member_role() is distinct from 'owner' then
    raise exception 'permission denied: solo el administrador protegido puede hacer esto.' using errcode = '42501';
  end if;
  return me;
end
$$;

create or replace function public.audit(p_action text, p_target uuid, p_summary text) returns void
language sql security definer set search_path = public, pg_temp
as $$
  insert into public.admin_audit_log (actor_id, actor_role, action, target_id, summary)
  values (auth.uid(), coalesce(public.current_member_role(), 'dj'), p_action, p_target, left(p_summary, 1000))
$$;

-- Empty or blank text becomes null; longer text is refused.
create or replace function public.clean_text(value text, max_length integer, label text) returns text
language plpgsql immutable
as $$
declare
  cleaned text := nullif(btrim(value), '');
begin
  if char_length(cleaned) > max_length then
    raise exception '% es demasiado largo (máximo % caracteres).', label, max_length using errcode = '22001';
  end if;
  return cleaned;
end
$$;

create or replace function public.try_timestamptz(value text) returns timestamptz
language plpgsql immutable
as $$
begin
  return value::timestamptz;
exception when others then
  return null;
end
$$;

-- Catalog title and artist from a file name: "Artist - Title (Version).ext".
create or replace function public.title_from_file_name(file_name text,
  out title text, out artist text, out version text)
language plpgsql immutable
as $$
declare
  stem text := regexp_replace(file_name, '\.[^.]*$', '');
  parts text[];
begin
  if stem = '' then
    stem := file_name;
  end if;
  version := nullif(btrim((regexp_match(stem, '[\(\[]([^\)\]]*)[\)\]]\s*$'))[1]), '');
  if version is not null then
    stem := btrim(regexp_replace(stem, '\s*[\(\[][^\)\]]*[\)\]]\s*$', ''));
  end if;
  parts := regexp_split_to_array(stem, '\s+-\s+');
  if array_length(parts, 1) >= 2 then
    artist := nullif(btrim(parts[1]), '');
    title := nullif(btrim(array_to_string(parts[2:], ' - ')), '');
  else
    title := nullif(btrim(stem), '');
  end if;
  title := coalesce(title, file_name);
end
$$;

-- Releases and presence -------------------------------------------------------

create or replace function public.get_latest_app_release(target_platform text)
returns table (platform text, version text, download_url text, sha256 text, notes text, mandatory boolean)
language sql stable security definer set search_path = public, pg_temp
as $$
  select r.platform, r.version, r.download_url, r.sha256, r.notes, r.mandatory
  from public.app_releases r
  where r.platform = target_platform
  order by (select array_agg(coalesce(nullif(regexp_replace(segment, '[^0-9].*$', ''), ''), '0')::numeric)
            from unnest(string_to_array(r.version, '.')) as segment) desc nulls last,
           r.published_at desc
  limit 1
$$;

create or replace function public.heartbeat_dj_presence(p_endpoint_id text) returns void
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_active_member();
begin
  if p_endpoint_id is null or char_length(p_endpoint_id) not between 1 and 500 then
    raise exception 'Identificador de equipo no válido.' using errcode = '22023';
  end if;
  insert into public.dj_presence (user_id, endpoint_id, last_seen_at)
  values (me, p_endpoint_id, now())
  on conflict (user_id) do update set endpoint_id = excluded.endpoint_id, last_seen_at = excluded.last_seen_at;
end
$$;

-- Charts ---------------------------------------------------------------------

-- One computer of the community refreshes the charts every 30 minutes: the
-- first to ask after that period gets true.
create or replace function public.claim_chart_refresh() returns boolean
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_active_member();
  claimed integer;
begin
  insert into public.chart_refresh_state (id) values (true) on conflict (id) do nothing;
  update public.chart_refresh_state
     set claimed_by = me, claimed_at = now()
   where id and (claimed_at is null or claimed_at < now() - interval '30 minutes');
  get diagnostics claimed = row_count;
  return claimed = 1;
end
$$;

-- Only the member holding a fresh claim may replace the charts.
create or replace function public.replace_chart_entries(items jsonb) returns void
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_active_member();
begin
  if not exists (select 1 from public.chart_refresh_state
                 where id and claimed_by = me and claimed_at > now() - interval '30 minutes') then
    raise exception 'permission denied: la actualización de charts no fue asignada a este equipo.' using errcode = '42501';
  end if;
  if jsonb_typeof(items) is distinct from 'array' or jsonb_array_length(items) = 0 then
    raise exception 'La lista de charts está vacía o no es válida.' using errcode = '22023';
  end if;
  if jsonb_array_length(items) > 5000 then
    raise exception 'Demasiadas entradas de charts (máximo 5000).' using errcode = '22023';
  end if;
  delete from public.chart_entries where true;
  insert into public.chart_entries (genre, rank, title, artist, source_name, source_url, source_item_id,
                                    image_url, published_at, fetched_at)
  select left(nullif(btrim(x.genre), ''), 100), x.rank, left(x.title, 500), left(x.artist, 500),
         left(x.source_name, 200), left(x.source_url, 2000), left(x.source_item_id, 500),
         left(x.image_url, 2000), public.try_timestamptz(x.published_at), now()
  from jsonb_to_recordset(items) as x(genre text, rank integer, title text, artist text, source_name text,
                                      source_url text, source_item_id text, image_url text, published_at text)
  where x.title is not null and btrim(x.title) <> '' and x.source_name is not null and x.rank is not null;
end
$$;

-- Library publishing -----------------------------------------------------------

create or replace function public.publish_inventory_batch(items jsonb, p_revision bigint)
returns table (id uuid, folder_id uuid, source_relative_path text, bytes bigint,
               local_modified_at_ms bigint, genre text, catalog_state text)
language plpgsql security definer set search_path = public, pg_temp
as $$
#variable_conflict use_column
declare
  me uuid := public.require_active_member();
begin
  if jsonb_typeof(items) is distinct from 'array' then
    raise exception 'items debe ser una lista.' using errcode = '22023';
  end if;
  if jsonb_array_length(items) > 2000 then
    raise exception 'Lote demasiado grande (máximo 2000 archivos).' using errcode = '22023';
  end if;

  create temporary table if not exists pg_temp.inventory_batch (
    folder_id uuid, catalog_visible boolean, source_relative_path text, shared_subpath text,
    local_modified_at_ms bigint, file_name text, genre text, audio_format text, bytes bigint
  ) on commit drop;
  truncate pg_temp.inventory_batch;
  insert into pg_temp.inventory_batch
  select x.folder_id, coalesce(x.catalog_visible, true), x.source_relative_path, coalesce(x.shared_subpath, ''),
         coalesce(x.local_modified_at_ms, 0), x.file_name, nullif(btrim(x.genre), ''),
         upper(nullif(btrim(x.audio_format), '')), x.bytes
  from jsonb_to_recordset(items) as x(folder_id uuid, catalog_visible boolean, source_relative_path text,
                                      shared_subpath text, local_modified_at_ms bigint, file_name text,
                                      genre text, audio_format text, bytes bigint);

  if exists (select 1 from pg_temp.inventory_batch b
             where b.folder_id is null or not exists (
               select 1 from public.music_folders f
               where f.id = b.folder_id and f.owner_id = me and f.enabled)) then
    raise exception 'Carpeta no autorizada para este DJ.' using errcode = '42501';
  end if;
  if exists (select 1 from pg_temp.inventory_batch b
             where b.source_relative_path is null or b.source_relative_path = ''
                or char_length(b.source_relative_path) > 4096
                or b.source_relative_path ~ '(^|/)\.\.?(/|$)' or b.source_relative_path like '/%'
                or b.file_name is null or b.file_name = '' or b.file_name ~ '[/\\]'
                or char_length(b.file_name) > 1024
                or b.bytes is null or b.bytes < 0
                or char_length(b.genre) > 100 or char_length(b.audio_format) > 16) then
    raise exception 'Archivo del lote no válido (ruta, nombre o tamaño).' using errcode = '22023';
  end if;

  return query
  insert into public.tracks as t (owner_id, folder_id, source_relative_path, shared_subpath, file_name,
                                  title, artist, version, genre, audio_format, bytes, local_modified_at_ms,
                                  metadata_origin, available, catalog_visible, catalog_state, index_revision)
  select distinct on (b.folder_id, b.source_relative_path)
         me, b.folder_id, b.source_relative_path, b.shared_subpath, b.file_name,
         n.title, n.artist, n.version, b.genre, b.audio_format, b.bytes, b.local_modified_at_ms,
         'filename', true, b.catalog_visible, 'cataloged', coalesce(p_revision, 0)
  from pg_temp.inventory_batch b
  cross join lateral public.title_from_file_name(b.file_name) n
  on conflict on constraint tracks_folder_id_source_relative_path_key do update set
    shared_subpath = excluded.shared_subpath,
    file_name = excluded.file_name,
    genre = coalesce(excluded.genre, t.genre),
    audio_format = excluded.audio_format,
    available = true,
    catalog_visible = excluded.catalog_visible,
    index_revision = excluded.index_revision,
    -- A changed file loses its hash, its enrichment and its readiness until
    -- it is offered again.
    bytes = excluded.bytes,
    local_modified_at_ms = excluded.local_modified_at_ms,
    title = case when t.bytes = excluded.bytes and t.local_modified_at_ms = excluded.local_modified_at_ms
                 then t.title else excluded.title end,
    artist = case when t.bytes = excluded.bytes and t.local_modified_at_ms = excluded.local_modified_at_ms
                  then t.artist else excluded.artist end,
    version = case when t.bytes = excluded.bytes and t.local_modified_at_ms = excluded.local_modified_at_ms
                   then t.version else excluded.version end,
    metadata_origin = case when t.bytes = excluded.bytes and t.local_modified_at_ms = excluded.local_modified_at_ms
                           then t.metadata_origin else 'filename' end,
    blake3 = case when t.bytes = excluded.bytes and t.local_modified_at_ms = excluded.local_modified_at_ms
                  then t.blake3 else null end,
    catalog_state = case when t.bytes = excluded.bytes and t.local_modified_at_ms = excluded.local_modified_at_ms
                         then t.catalog_state else 'cataloged' end
  where t.owner_id = me
  returning t.id, t.folder_id, t.source_relative_path, t.bytes, t.local_modified_at_ms, t.genre, t.catalog_state;

  -- Offers of files that changed no longer match their content.
  update public.file_offers o set available = false
  from public.tracks t
  where o.track_id = t.id and o.owner_id = me and o.available and t.owner_id = me
    and t.blake3 is null and t.folder_id in (select b.folder_id from pg_temp.inventory_batch b);
end
$$;

create or replace function public.update_folder_index_stats(target_folder uuid, p_discovered integer,
  p_indexed integer, p_ready integer, p_state text, p_revision bigint) returns void
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_active_member();
begin
  if p_state is null or p_state not in ('scanning', 'cataloging', 'ready') then
    raise exception 'Estado de indexación no válido.' using errcode = '22023';
  end if;
  if coalesce(p_discovered, -1) < 0 or coalesce(p_indexed, -1) < 0 or coalesce(p_ready, -1) < 0 then
    raise exception 'Los contadores de la carpeta no pueden ser negativos.' using errcode = '22023';
  end if;
  if not exists (select 1 from public.music_folders where id = target_folder and owner_id = me) then
    raise exception 'Carpeta no autorizada para este DJ.' using errcode = '42501';
  end if;
  -- A report of an older run never overwrites a newer one.
  update public.music_folders
     set reported_file_count = p_discovered, indexed_file_count = p_indexed, ready_file_count = p_ready,
         indexing_state = p_state, index_revision = coalesce(p_revision, index_revision),
         last_local_update_at = now()
   where id = target_folder and owner_id = me and coalesce(p_revision, 0) >= index_revision;
end
$$;

create or replace function public.enrich_catalog_metadata_batch(items jsonb) returns void
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_active_member();
begin
  if jsonb_typeof(items) is distinct from 'array' then
    raise exception 'items debe ser una lista.' using errcode = '22023';
  end if;
  if jsonb_array_length(items) > 1000 then
    raise exception 'Lote demasiado grande (máximo 1000 archivos).' using errcode = '22023';
  end if;
  -- Every track named leaves the "filename" state, so the enrichment loop
  -- moves on even when a tag is empty.
  update public.tracks t set
    title = coalesce(left(nullif(btrim(x.title), ''), 500), t.title),
    artist = coalesce(left(nullif(btrim(x.artist), ''), 500), t.artist),
    album = coalesce(left(nullif(btrim(x.album), ''), 500), t.album),
    version = coalesce(left(nullif(btrim(x.version), ''), 200), t.version),
    genre = coalesce(left(nullif(btrim(x.genre), ''), 100), t.genre),
    bpm = case when x.bpm > 0 and x.bpm < 1000 then round(x.bpm::numeric, 3) else t.bpm end,
    musical_key = coalesce(left(nullif(btrim(x.musical_key), ''), 20), t.musical_key),
    release_year = case when x.release_year between 1 and 9999 then x.release_year else t.release_year end,
    metadata_comment = coalesce(left(nullif(btrim(x.metadata_comment), ''), 2000), t.metadata_comment),
    metadata_origin = coalesce(left(nullif(btrim(x.metadata_origin), ''), 40), 'scanned:filename')
  from jsonb_to_recordset(items) as x(track_id uuid, local_modified_at_ms bigint, title text, artist text,
                                      album text, version text, genre text, bpm double precision,
                                      musical_key text, release_year integer, metadata_comment text,
                                      metadata_origin text)
  where t.id = x.track_id and t.owner_id = me;
end
$$;

-- Catalog refresh orders ---------------------------------------------------------

create or replace function public.claim_catalog_refresh_requests() returns table (request_id uuid)
language plpgsql security definer set search_path = public, pg_temp
as $$
#variable_conflict use_column
declare
  me uuid := public.require_active_member();
begin
  return query
  update public.catalog_refresh_requests r set status = 'running', claimed_at = now()
  where r.target_user_id = me and r.status = 'pending'
  returning r.id;
end
$$;

create or replace function public.complete_catalog_refresh_request(p_request_id uuid, p_changed_files integer,
  p_failure_message text) returns void
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_active_member();
begin
  update public.catalog_refresh_requests
     set status = case when p_failure_message is null then 'completed' else 'failed' end,
         changed_files = greatest(coalesce(p_changed_files, 0), 0),
         failure_message = left(p_failure_message, 1000),
         completed_at = now()
   where id = p_request_id and target_user_id = me and status in ('pending', 'running');
  if not found then
    raise exception 'Solicitud de actualización no encontrada.' using errcode = 'P0002';
  end if;
end
$$;

-- Transfers --------------------------------------------------------------------

create or replace function public.enqueue_transfer(p_track_id uuid, p_sender_id uuid)
returns setof public.transfers
language plpgsql security definer set search_path = public, pg_temp
as $$
#variable_conflict use_column
declare
  me uuid := public.require_active_member();
  existing public.transfers;
begin
  if p_sender_id = me then
    raise exception 'No puedes descargar tus propios archivos.' using errcode = '22023';
  end if;
  if not exists (select 1 from public.tracks t join public.profiles p on p.id = t.owner_id
                 where t.id = p_track_id and t.owner_id = p_sender_id and t.catalog_visible
                   and t.available and p.status = 'active') then
    raise exception 'El archivo ya no está disponible.' using errcode = 'P0002';
  end if;
  -- One open request per track, sender and receiver.
  perform pg_advisory_xact_lock(hashtextextended(me::text || p_track_id::text, 0));
  select * into existing from public.transfers x
   where x.track_id = p_track_id and x.sender_id = p_sender_id and x.receiver_id = me
     and x.status in ('queued', 'waiting', 'downloading', 'verifying')
   order by x.requested_at desc limit 1;
  if found then
    return next existing;
    return;
  end if;
  if public.download_credit_left() <= 0 then
    raise exception 'Sin créditos de descarga: comparte más archivos originales para obtener más.'
      using errcode = '42501';
  end if;
  return query
  insert into public.transfers (track_id, sender_id, receiver_id, status)
  values (p_track_id, p_sender_id, me, 'queued')
  returning *;
end
$$;

create or replace function public.register_downloaded_track(target_transfer uuid, target_folder uuid,
  downloaded_name text, downloaded_bytes bigint, downloaded_blake3 text) returns uuid
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_active_member();
  transfer public.transfers;
  source public.tracks;
  new_id uuid;
begin
  select * into transfer from public.transfers where id = target_transfer and receiver_id = me;
  if not found then
    raise exception 'Transferencia no encontrada.' using errcode = 'P0002';
  end if;
  if transfer.status <> 'completed' then
    raise exception 'La transferencia todavía no terminó.' using errcode = '22023';
  end if;
  if not exists (select 1 from public.music_folders where id = target_folder and owner_id = me and enabled) then
    raise exception 'Carpeta no autorizada para este DJ.' using errcode = '42501';
  end if;
  if downloaded_name is null or btrim(downloaded_name) = '' or downloaded_name ~ '[/\\]'
     or downloaded_name in ('.', '..') or char_length(downloaded_name) > 1024 then
    raise exception 'Nombre de archivo descargado no válido.' using errcode = '22023';
  end if;
  if downloaded_bytes is null or downloaded_bytes < 0 then
    raise exception 'Tamaño de archivo descargado no válido.' using errcode = '22023';
  end if;
  if downloaded_blake3 is null or downloaded_blake3 !~ '^[a-z2-7]{52}$' then
    raise exception 'Hash BLAKE3 no válido.' using errcode = '22023';
  end if;
  select * into source from public.tracks where id = transfer.track_id;
  if found and source.blake3 is not null and source.blake3 <> downloaded_blake3 then
    raise exception 'El archivo no superó la verificación de integridad.' using errcode = '22023';
  end if;

  insert into public.tracks as t (owner_id, folder_id, source_relative_path, shared_subpath, file_name,
                                  title, artist, album, version, genre, bpm, musical_key, release_year,
                                  metadata_comment, audio_format, bytes, blake3, local_modified_at_ms,
                                  metadata_origin, available, catalog_visible, catalog_state,
                                  downloaded_from_transfer)
  values (me, target_folder, downloaded_name, '', downloaded_name,
          coalesce(source.title, (public.title_from_file_name(downloaded_name)).title), source.artist,
          source.album, source.version, source.genre, source.bpm, source.musical_key, source.release_year,
          source.metadata_comment,
          coalesce(source.audio_format, upper(nullif(substring(downloaded_name from '\.([^.]+)$'), ''))),
          downloaded_bytes, downloaded_blake3, (extract(epoch from now()) * 1000)::bigint,
          coalesce(source.metadata_origin, 'filename'), true, true, 'cataloged', target_transfer)
  on conflict on constraint tracks_folder_id_source_relative_path_key do update set
    bytes = excluded.bytes, blake3 = excluded.blake3, available = true, catalog_visible = true,
    downloaded_from_transfer = excluded.downloaded_from_transfer
  where t.owner_id = me
  returning t.id into new_id;
  if new_id is null then
    raise exception 'No se pudo registrar el archivo descargado.' using errcode = '42501';
  end if;
  return new_id;
end
$$;

create or replace function public.publish_file_offer(target_track uuid, p_endpoint_id text, p_p2p_ticket text,
  p_blake3 text) returns void
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_active_member();
begin
  if p_endpoint_id is null or char_length(p_endpoint_id) not between 1 and 500 then
    raise exception 'Identificador de equipo no válido.' using errcode = '22023';
  end if;
  if p_p2p_ticket is null or p_p2p_ticket !~ '^blob[a-z2-7]+$' or char_length(p_p2p_ticket) > 8192 then
    raise exception 'Ticket P2P no válido.' using errcode = '22023';
  end if;
  if p_blake3 is null or p_blake3 !~ '^[a-z2-7]{52}$' then
    raise exception 'Hash BLAKE3 no válido.' using errcode = '22023';
  end if;
  update public.tracks set blake3 = p_blake3, catalog_state = 'ready'
   where id = target_track and owner_id = me and available;
  if not found then
    raise exception 'Archivo local no mapeado.' using errcode = 'P0002';
  end if;
  insert into public.file_offers (track_id, owner_id, p2p_ticket, endpoint_id, available, last_seen_at)
  values (target_track, me, p_p2p_ticket, p_endpoint_id, true, now())
  on conflict (track_id, owner_id) do update set
    p2p_ticket = excluded.p2p_ticket, endpoint_id = excluded.endpoint_id, available = true,
    last_seen_at = excluded.last_seen_at;
end
$$;

create or replace function public.get_my_download_credit()
returns table (unlimited boolean, available_credits integer, shared_tracks integer,
               used_credits integer, reserved_credits integer)
language plpgsql stable security definer set search_path = public, pg_temp
as $$
#variable_conflict use_column
begin
  perform public.require_active_member();
  return query select * from public.my_download_credit();
end
$$;

-- Search and browsing ---------------------------------------------------------------

-- A LIKE pattern that matches the text literally.
create or replace function public.like_escape(value text) returns text
language sql immutable
as $$
  select replace(replace(replace(value, '\', '\\'), '%', '\%'), '_', '\_')
$$;

create or replace function public.search_tracks_cursor_page(p_query text, p_genre text, p_owner_ids uuid[],
  p_edit_type text, p_media_format text, p_folder_year text, p_cursor_relevance double precision,
  p_cursor_created_at timestamptz, p_cursor_id uuid, p_limit integer) returns jsonb
language plpgsql stable security definer set search_path = public, extensions, pg_temp
as $$
declare
  me uuid := public.require_active_member();
  query_text text := lower(btrim(coalesce(p_query, '')));
  terms text[];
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

  with matches as (
    select t.*,
           (case when query_text <> '' and lower(coalesce(t.title, '')) = query_text then 4
                 when query_text <> '' and t.search_text like '%' || public.like_escape(query_text) || '%' then 3
                 else 1 end
            + case when t.owner_id = any (coalesce(p_owner_ids, '{}')) then 1 else 0 end)::double precision
             as relevance
    from public.tracks t
    join public.profiles p on p.id = t.owner_id and p.status = 'active'
    left join public.music_folders f on f.id = t.folder_id
    where t.available and t.catalog_visible
      and (t.folder_id is null or f.enabled)
      and (cardinality(terms) = 0 or t.search_text like all (terms) or t.owner_id = any (coalesce(p_owner_ids, '{}')))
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
    select * from matches m
    where p_cursor_id is null
       or (m.relevance, m.created_at, m.id) < (p_cursor_relevance, p_cursor_created_at, p_cursor_id)
    order by m.relevance desc, m.created_at desc, m.id desc
    limit page_size + 1
  )
  select coalesce(jsonb_agg(jsonb_build_object(
           'id', id, 'owner_id', owner_id, 'folder_id', folder_id, 'source_relative_path', source_relative_path,
           'shared_subpath', shared_subpath, 'file_name', file_name, 'title', title, 'artist', artist,
           'album', album, 'version', version, 'genre', genre, 'bpm', bpm, 'musical_key', musical_key,
           'release_year', release_year, 'audio_format', audio_format, 'bytes', bytes, 'blake3', blake3,
           'local_modified_at_ms', local_modified_at_ms, 'metadata_origin', metadata_origin,
           'available', available, 'catalog_visible', catalog_visible, 'catalog_state', catalog_state,
           'created_at', created_at, 'updated_at', updated_at, 'relevance', relevance)
           order by relevance desc, created_at desc, id desc), '[]'::jsonb),
         count(*)
    into found_rows, found_count
  from page;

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

create or replace function public.get_available_track_count(p_genre text) returns bigint
language plpgsql stable security definer set search_path = public, pg_temp
as $$
begin
  perform public.require_active_member();
  return (select count(*) from public.tracks t join public.profiles p on p.id = t.owner_id
          where t.available and t.catalog_visible and p.status = 'active'
            and (p_genre is null or t.genre = p_genre));
end
$$;

-- Whether the caller may browse a folder: enabled, of an active member, and
-- not hidden by the protected administrator (its owner and the
-- administrators still see a hidden folder).
create or replace function public.can_browse_folder(target uuid) returns boolean
language sql stable security definer set search_path = public, pg_temp
as $$
  select exists (select 1 from public.music_folders f join public.profiles p on p.id = f.owner_id
                 where f.id = target and f.enabled and p.status = 'active'
                   and (f.browser_visible or f.owner_id = auth.uid() or public.is_admin()))
$$;

create or replace function public.get_shared_folder_roots_page(target_user uuid, page_offset integer,
  page_limit integer) returns table (folder_id uuid, folder_name text, file_count bigint)
language plpgsql stable security definer set search_path = public, pg_temp
as $$
#variable_conflict use_column
begin
  perform public.require_active_member();
  return query
  select f.id, f.display_name,
         (select count(*) from public.tracks t where t.folder_id = f.id and t.available and t.catalog_visible)
  from public.music_folders f
  where f.owner_id = target_user and public.can_browse_folder(f.id)
  order by f.display_name, f.id
  offset greatest(coalesce(page_offset, 0), 0)
  limit least(greatest(coalesce(page_limit, 500), 0), 500);
end
$$;

create or replace function public.get_shared_directory_children_page(target_folder uuid, target_parent text,
  page_offset integer, page_limit integer) returns table (directory_path text, directory_name text)
language plpgsql stable security definer set search_path = public, pg_temp
as $$
#variable_conflict use_column
declare
  parent text := btrim(coalesce(target_parent, ''), '/');
begin
  perform public.require_active_member();
  if not public.can_browse_folder(target_folder) then
    raise exception 'Carpeta no disponible.' using errcode = 'P0002';
  end if;
  return query
  select distinct
         case when parent = '' then split_part(t.shared_subpath, '/', 1)
              else parent || '/' || split_part(substr(t.shared_subpath, char_length(parent) + 2), '/', 1) end,
         case when parent = '' then split_part(t.shared_subpath, '/', 1)
              else split_part(substr(t.shared_subpath, char_length(parent) + 2), '/', 1) end
  from public.tracks t
  where t.folder_id = target_folder and t.available and t.catalog_visible
    and ((parent = '' and t.shared_subpath <> '')
         or (parent <> '' and t.shared_subpath like public.like_escape(parent) || '/%'))
  order by 2, 1
  offset greatest(coalesce(page_offset, 0), 0)
  limit least(greatest(coalesce(page_limit, 500), 0), 500);
end
$$;

create or replace function public.get_shared_directory_files(target_folder uuid, target_directory text,
  page_offset integer, page_limit integer)
returns table (folder_id uuid, folder_name text, subfolder_path text, track_id uuid, file_name text,
               title text, artist text, version text, genre text, bpm numeric, musical_key text,
               audio_format text, bytes bigint, blake3 text, offer_id uuid, p2p_ticket text, sender_id uuid,
               last_seen_at timestamptz)
language plpgsql stable security definer set search_path = public, pg_temp
as $$
#variable_conflict use_column
declare
  directory text := btrim(coalesce(target_directory, ''), '/');
begin
  perform public.require_active_member();
  if not public.can_browse_folder(target_folder) then
    raise exception 'Carpeta no disponible.' using errcode = 'P0002';
  end if;
  return query
  select f.id, f.display_name, t.shared_subpath, t.id, t.file_name, t.title, t.artist, t.version, t.genre,
         t.bpm, t.musical_key, t.audio_format, t.bytes, t.blake3, o.id, o.p2p_ticket, t.owner_id, o.last_seen_at
  from public.tracks t
  join public.music_folders f on f.id = t.folder_id
  left join public.file_offers o on o.track_id = t.id and o.owner_id = t.owner_id and o.available
  where t.folder_id = target_folder and t.shared_subpath = directory and t.available and t.catalog_visible
  order by t.file_name, t.id
  offset greatest(coalesce(page_offset, 0), 0)
  limit least(greatest(coalesce(page_limit, 500), 0), 500);
end
$$;

-- Rooms and direct messages ------------------------------------------------------------

create or replace function public.create_chat_group(group_name text, group_visibility text) returns uuid
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_active_member();
  name text := btrim(coalesce(group_name, ''));
  new_id uuid;
begin
  if char_length(name) < 2 or char_length(name) > 80 then
    raise exception 'El nombre del grupo debe tener entre 2 y 80 caracteres.' using errcode = '22023';
  end if;
  if group_visibility is null or group_visibility not in ('public', 'private') then
    raise exception 'Visibilidad de grupo no válida.' using errcode = '22023';
  end if;
  if group_visibility = 'private' and public.current_member_role() not in ('owner', 'admin', 'moderator') then
    raise exception 'permission denied: solo moderadores y administradores crean grupos privados.'
      using errcode = '42501';
  end if;
  insert into public.groups (name, visibility, created_by) values (name, group_visibility, me)
  returning id into new_id;
  insert into public.group_members (group_id, user_id, member_role) values (new_id, me, 'owner')
  on conflict (group_id, user_id) do update set member_role = 'owner', removed_at = null;
  return new_id;
end
$$;

create or replace function public.moderate_message(target_message uuid, reason text) returns void
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_active_member();
  why text := btrim(coalesce(reason, ''));
  message public.messages;
begin
  if why = '' or char_length(why) > 500 then
    raise exception 'El motivo es obligatorio (máximo 500 caracteres).' using errcode = '22023';
  end if;
  select * into message from public.messages where id = target_message;
  if not found or not public.can_moderate_group(message.group_id) then
    raise exception 'permission denied: no puedes moderar este mensaje.' using errcode = '42501';
  end if;
  update public.messages set removed_at = now(), removed_by = me, removal_reason = why
   where id = target_message and removed_at is null;
  perform public.audit('moderate_message', target_message, 'Retiró un mensaje: ' || why);
end
$$;

create or replace function public.open_direct_conversation(target_user uuid) returns uuid
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_active_member();
  conversation uuid;
begin
  if target_user is null or target_user = me
     or not exists (select 1 from public.profiles where id = target_user and status = 'active') then
    raise exception 'Ese DJ no está disponible para mensajes.' using errcode = '22023';
  end if;
  insert into public.direct_conversations (user_low, user_high)
  values (least(me, target_user), greatest(me, target_user))
  on conflict (user_low, user_high) do nothing;
  select id into conversation from public.direct_conversations
   where user_low = least(me, target_user) and user_high = greatest(me, target_user);
  return conversation;
end
$$;

-- Profile -----------------------------------------------------------------------------

create or replace function public.update_my_profile(new_artist_name text, new_photo_url text, new_bio text,
  new_city text, new_country text, new_professional_link text) returns void
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_active_member();
  name text := btrim(coalesce(new_artist_name, ''));
  photo text := public.clean_text(new_photo_url, 4096, 'El enlace de la foto');
  link text := public.clean_text(new_professional_link, 500, 'El enlace profesional');
begin
  if char_length(name) < 2 or char_length(name) > 80 then
    raise exception 'El nombre de DJ debe tener entre 2 y 80 caracteres.' using errcode = '22023';
  end if;
  if photo is not null and photo !~ ('^https?://[^\s/]+(/[^\s]*)?/storage/v1/object/(sign|public)/profile-photos/'
                                     || me::text || '/[^\s]+$') then
    raise exception 'La foto debe ser una imagen subida a tu perfil.' using errcode = '22023';
  end if;
  if link is not null and link !~ '^https?://[^\s]+$' then
    raise exception 'El enlace profesional debe empezar por http:// o https://.' using errcode = '22023';
  end if;
  update public.profiles set
    artist_name = name,
    photo_url = photo,
    bio = public.clean_text(new_bio, 2000, 'La biografía'),
    city = public.clean_text(new_city, 120, 'La ciudad'),
    country = public.clean_text(new_country, 120, 'El país'),
    professional_link = link
  where id = me;
end
$$;

-- Administration ----------------------------------------------------------------------------

create or replace function public.admin_list_profiles()
returns table (id uuid, artist_name text, email text, status text, role text, professional_link text,
               photo_url text, created_at timestamptz)
language plpgsql stable security definer set search_path = public, pg_temp
as $$
#variable_conflict use_column
begin
  perform public.require_admin();
  return query
  select p.id, p.artist_name, u.email::text, p.status, p.role, p.professional_link, p.photo_url, p.created_at
  from public.profiles p join auth.users u on u.id = p.id
  order by (p.role = 'owner') desc, (p.status = 'pending') desc, p.artist_name, p.id;
end
$$;

create or replace function public.admin_list_music_folders()
returns table (folder_id uuid, folder_name text, artist_name text, file_count bigint, browser_visible boolean,
               enabled boolean, owner_id uuid)
language plpgsql stable security definer set search_path = public, pg_temp
as $$
#variable_conflict use_column
begin
  perform public.require_admin();
  return query
  select f.id, f.display_name, p.artist_name,
         (select count(*) from public.tracks t where t.folder_id = f.id and t.available),
         f.browser_visible, f.enabled, f.owner_id
  from public.music_folders f join public.profiles p on p.id = f.owner_id
  order by p.artist_name, f.display_name, f.id;
end
$$;

create or replace function public.admin_list_chat_groups()
returns table (group_id uuid, group_name text, visibility text, creator_name text, member_count bigint,
               message_count bigint)
language plpgsql stable security definer set search_path = public, pg_temp
as $$
#variable_conflict use_column
begin
  perform public.require_admin();
  return query
  select g.id, g.name, g.visibility, coalesce(p.artist_name, 'Selvras'),
         (select count(*) from public.group_members m where m.group_id = g.id and m.removed_at is null),
         (select count(*) from public.messages m where m.group_id = g.id and m.removed_at is null)
  from public.groups g left join public.profiles p on p.id = g.created_by
  where g.archived_at is null
  order by g.created_at, g.id;
end
$$;

create or replace function public.admin_list_activity(page_offset integer, page_limit integer)
returns table (activity_id uuid, actor_name text, actor_role text, summary text, created_at timestamptz)
language plpgsql stable security definer set search_path = public, pg_temp
as $$
#variable_conflict use_column
begin
  perform public.require_admin();
  return query
  select a.id, coalesce(p.artist_name, 'Selvras'), a.actor_role, a.summary, a.created_at
  from public.admin_audit_log a left join public.profiles p on p.id = a.actor_id
  order by a.created_at desc, a.id
  offset greatest(coalesce(page_offset, 0), 0)
  limit least(greatest(coalesce(page_limit, 200), 0), 500);
end
$$;

create or replace function public.admin_list_catalog_refresh_requests(page_limit integer)
returns table (request_id uuid, artist_name text, status text, changed_files integer, failure_message text,
               created_at timestamptz)
language plpgsql stable security definer set search_path = public, pg_temp
as $$
#variable_conflict use_column
begin
  perform public.require_admin();
  return query
  select r.id, p.artist_name, r.status, r.changed_files, r.failure_message, r.created_at
  from public.catalog_refresh_requests r join public.profiles p on p.id = r.target_user_id
  order by r.created_at desc, r.id
  limit least(greatest(coalesce(page_limit, 100), 0), 500);
end
$$;

-- Checks shared by the two member procedures: administrators act on other
-- members only, never on the protected owner; only the owner acts on
-- administrators or makes one.
create or replace function public.check_member_change(target_user uuid, new_role text) returns public.profiles
language plpgsql stable security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_admin();
  target public.profiles;
begin
  select * into target from public.profiles where id = target_user;
  if not found then
    raise exception 'Miembro no encontrado.' using errcode = 'P0002';
  end if;
  if target.role = 'owner' then
    raise exception 'permission denied: la cuenta creadora está protegida.' using errcode = '42501';
  end if;
  if target.id = me then
    raise exception 'permission denied: no puedes cambiar tu propia cuenta.' using errcode = '42501';
  end if;
  if new_role is null or new_role not in ('admin', 'moderator', 'dj') then
    raise exception 'Rol no válido.' using errcode = '22023';
  end if;
  if (target.role = 'admin' or new_role = 'admin') and new_role is distinct from target.role
     and public.current_member_role() <> 'owner' then
    raise exception 'permission denied: solo el administrador protegido cambia administradores.' using errcode = '42501';
  end if;
  if target.role = 'admin' and public.current_member_role() <> 'owner' then
    raise exception 'permission denied: solo el administrador protegido gestiona administradores.' using errcode = '42501';
  end if;
  return target;
end
$$;

create or replace function public.review_profile(target_user uuid, new_status text, new_role text, note text)
returns void
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  target public.profiles := public.check_member_change(target_user, new_role);
begin
  if new_status is null or new_status not in ('pending', 'active', 'suspended') then
    raise exception 'Estado no válido.' using errcode = '22023';
  end if;
  update public.profiles set status = new_status, role = new_role, reviewed_at = now(), reviewed_by = auth.uid()
   where id = target.id;
  perform public.audit('review_profile', target.id,
    target.artist_name || ': ' || target.status || ' → ' || new_status
    || case when new_role <> target.role then ', rol ' || target.role || ' → ' || new_role else '' end
    || coalesce('. ' || nullif(btrim(note), ''), ''));
end
$$;

create or replace function public.admin_set_profile_role(target_user uuid, new_role text, reason text)
returns void
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  target public.profiles := public.check_member_change(target_user, new_role);
  why text := btrim(coalesce(reason, ''));
begin
  if why = '' or char_length(why) > 500 then
    raise exception 'El motivo del cambio de rol es obligatorio (máximo 500 caracteres).' using errcode = '22023';
  end if;
  update public.profiles set role = new_role where id = target.id;
  perform public.audit('set_role', target.id,
    target.artist_name || ': rol ' || target.role || ' → ' || new_role || '. ' || why);
end
$$;

create or replace function public.admin_request_catalog_refresh(target_user uuid) returns integer
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_admin();
  asked integer;
begin
  with targets as (
    select p.id from public.profiles p
    where p.status = 'active' and (target_user is null or p.id = target_user)
  ),
  created as (
    insert into public.catalog_refresh_requests (target_user_id, requested_by)
    select t.id, me from targets t
    where not exists (select 1 from public.catalog_refresh_requests r
                      where r.target_user_id = t.id and r.status = 'pending')
    returning 1
  )
  select count(*) into asked from targets;
  perform public.audit('request_catalog_refresh', target_user,
    'Solicitó una actualización incremental del catálogo a ' || asked || ' DJ(s)');
  return asked;
end
$$;

create or replace function public.admin_remove_music_folder(target_folder uuid) returns jsonb
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_owner();
  folder public.music_folders;
  removed_transfers integer;
  removed_offers integer;
  removed_tracks integer;
begin
  select * into folder from public.music_folders where id = target_folder;
  if not found then
    raise exception 'Carpeta no encontrada.' using errcode = 'P0002';
  end if;
  delete from public.transfers where track_id in (select id from public.tracks where folder_id = target_folder);
  get diagnostics removed_transfers = row_count;
  delete from public.file_offers where track_id in (select id from public.tracks where folder_id = target_folder);
  get diagnostics removed_offers = row_count;
  delete from public.tracks where folder_id = target_folder;
  get diagnostics removed_tracks = row_count;
  delete from public.music_folders where id = target_folder;
  perform public.audit('remove_music_folder', target_folder,
    'Removió la carpeta “' || folder.display_name || '” (' || removed_tracks || ' archivos)');
  return jsonb_build_object('removed', true, 'deleted_tracks', removed_tracks,
                            'deleted_offers', removed_offers, 'deleted_transfers', removed_transfers);
end
$$;

create or replace function public.set_folder_browser_visibility(target_folder uuid, is_visible boolean)
returns void
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_owner();
  name text;
begin
  if is_visible is null then
    raise exception 'is_visible es obligatorio.' using errcode = '22023';
  end if;
  update public.music_folders set browser_visible = is_visible where id = target_folder
  returning display_name into name;
  if not found then
    raise exception 'Carpeta no encontrada.' using errcode = 'P0002';
  end if;
  perform public.audit('set_folder_visibility', target_folder,
    case when is_visible then 'Mostró' else 'Ocultó' end || ' la carpeta “' || name || '” en Browser Files');
end
$$;

create or replace function public.admin_delete_chat_group(target_group uuid) returns jsonb
language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  me uuid := public.require_admin();
  name text;
  removed_members integer;
  removed_messages integer;
begin
  select g.name into name from public.groups g where g.id = target_group;
  if not found then
    raise exception 'Grupo no encontrado.' using errcode = 'P0002';
  end if;
  delete from public.messages where group_id = target_group;
  get diagnostics removed_messages = row_count;
  delete from public.group_members where group_id = target_group;
  get diagnostics removed_members = row_count;
  delete from public.groups where id = target_group;
  perform public.audit('delete_chat_group', target_group, 'Eliminó el grupo “' || name || '”');
  return jsonb_build_object('deleted_members', removed_members, 'deleted_messages', removed_messages);
end
$$;

-- Only the procedures clients call are executable by them.
revoke execute on all functions in schema public from public, anon;
grant execute on function
  public.heartbeat_dj_presence(text), public.claim_chart_refresh(), public.replace_chart_entries(jsonb),
  public.publish_inventory_batch(jsonb, bigint),
  public.update_folder_index_stats(uuid, integer, integer, integer, text, bigint),
  public.enrich_catalog_metadata_batch(jsonb), public.claim_catalog_refresh_requests(),
  public.complete_catalog_refresh_request(uuid, integer, text), public.enqueue_transfer(uuid, uuid),
  public.register_downloaded_track(uuid, uuid, text, bigint, text),
  public.publish_file_offer(uuid, text, text, text), public.get_my_download_credit(),
  public.search_tracks_cursor_page(text, text, uuid[], text, text, text, double precision, timestamptz, uuid, integer),
  public.get_available_track_count(text), public.get_shared_folder_roots_page(uuid, integer, integer),
  public.get_shared_directory_children_page(uuid, text, integer, integer),
  public.get_shared_directory_files(uuid, text, integer, integer),
  public.create_chat_group(text, text), public.moderate_message(uuid, text), public.open_direct_conversation(uuid),
  public.update_my_profile(text, text, text, text, text, text), public.admin_list_profiles(),
  public.admin_list_music_folders(), public.admin_list_chat_groups(), public.admin_list_activity(integer, integer),
  public.admin_list_catalog_refresh_requests(integer), public.review_profile(uuid, text, text, text),
  public.admin_set_profile_role(uuid, text, text), public.admin_request_catalog_refresh(uuid),
  public.admin_remove_music_folder(uuid), public.set_folder_browser_visibility(uuid, boolean),
  public.admin_delete_chat_group(uuid)
  to authenticated, service_role;
grant execute on function public.get_latest_app_release(text) to anon, authenticated, service_role;
-- Helpers the row-level rules call run as the caller.
grant execute on function public.current_member_role(), public.is_active_member(), public.is_admin(),
  public.can_read_group(uuid), public.can_moderate_group(uuid), public.is_conversation_member(uuid),
  public.my_download_credit(), public.download_credit_left(), public.touch_updated_at()
  to authenticated, service_role;
