-- Starting data of a new local backend: the community's first public room and
-- the chart-refresh slot. Accounts are made by signing up, and the protected
-- owner by `scripts/backend create-owner`.
insert into public.chart_refresh_state (id) values (true) on conflict (id) do nothing;

insert into public.groups (name, description, visibility)
select 'Comunidad Selvras', 'Sala pública de todos los DJs aprobados.', 'public'
where not exists (select 1 from public.groups);
