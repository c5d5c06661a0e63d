-- Publishing an inventory batch: the offers that a batch's changed files
-- invalidate are found from the member's open offers rather than from every
-- track of the batch's folders (that search grew with the folder, so a
-- library's publishing grew with the square of its size).

create or replace function public.publish_inventory_batch(items jsonb, p_revision bigint)
returns table (id uuid, folder_id uuid, source_relative_path text, bytes bigint,
               local_modified_at_ms bigint, genre text, catalog_state text)
language plpgsql security definer set search_path = public, pg_temp
as $$
#variable_conflict use_column
declare
  me uuid := public.require_active_member();
  batch_folders uuid[];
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

  -- Offers of files that changed no longer match their content. The
  -- member's open offers are few beside the folder's tracks: each is looked
  -- up by its track's key (a scalar subquery, which the planner keeps per
  -- offer), so a batch costs the same in a folder of any size.
  select array_agg(distinct b.folder_id) into batch_folders from pg_temp.inventory_batch b;
  update public.file_offers o set available = false
  where o.owner_id = me and o.available
    and coalesce((select t.owner_id = me and t.blake3 is null and t.folder_id = any (batch_folders)
                  from public.tracks t where t.id = o.track_id), false);
end
$$;
