-- The local gateway's change feed: every table of the realtime publication
-- gets a trigger that queues its row changes; the commit wakes the gateway
-- with one notification, and the gateway takes the queued rows in order.
-- Run after every migration so new tables of the publication are covered.

create schema if not exists realtime;
revoke all on schema realtime from public;

create unlogged table if not exists realtime.changes (
  id bigserial primary key,
  table_schema text not null,
  table_name text not null,
  op text not null,
  record jsonb,
  old_record jsonb,
  committed_at timestamptz not null default now()
);

create or replace function realtime.capture_change() returns trigger
language plpgsql security definer set search_path = pg_catalog, pg_temp
as $$
begin
  insert into realtime.changes (table_schema, table_name, op, record, old_record)
  values (tg_table_schema, tg_table_name, tg_op,
          case when tg_op <> 'DELETE' then to_jsonb(new) end,
          case when tg_op <> 'INSERT' then to_jsonb(old) end);
  perform pg_notify('selvras_realtime', '');
  return null;
end
$$;

do $$
declare
  t record;
begin
  for t in select schemaname, tablename from pg_publication_tables where pubname = 'supabase_realtime' loop
    execute format('drop trigger if exists zz_realtime_capture on %I.%I', t.schemaname, t.tablename);
    execute format('create trigger zz_realtime_capture after insert or update or delete on %I.%I '
                   'for each row execute function realtime.capture_change()', t.schemaname, t.tablename);
  end loop;
end
$$;
