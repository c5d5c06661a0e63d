// Connections to the backend's PostgreSQL and the catalog the gateway checks
// every identifier against. Each request runs in one transaction under the
// caller's role, with the caller's claims visible to the row-level rules.

import pg from 'pg';

// Numbers beyond 2^53 and numerics stay exact: they reach the clients as the
// JSON PostgreSQL writes, so only plain column values pass through here.
pg.types.setTypeParser(20, (v) => (Number.isSafeInteger(Number(v)) ? Number(v) : v));

const ROLES = new Set(['anon', 'authenticated', 'service_role']);

// The gateway keeps a few connections, all open and warm, rather than many
// that each pay for their first call: a connection's first run of the search
// procedure compiles and plans it (several times the cost of a later run),
// and opening a connection costs as much again. PostgreSQL runs no more
// queries at once than the machine has cores, and a client's page makes a
// handful of calls at a time; more callers wait briefly for a free one.
export const POOL_SIZE = 8;

// Does what a connection's first search costs, before any caller needs it:
// runs the search procedure once as an active member. Before there is one it
// only looks for one: the procedure would refuse any other caller, and
// PostgreSQL would log each refusal as an error. Read-only and rolled back,
// with the role and claims local to the transaction: it changes nothing and
// leaves nothing on the connection, and its answer goes nowhere. Answers
// whether the procedure ran.
export async function warmUp(client) {
  let complete = false;
  try {
    await client.query("begin read only; set local statement_timeout = '5s'");
    const member = (await client.query(
      "select id from public.profiles where status = 'active' order by created_at limit 1")).rows[0]?.id;
    if (member !== undefined) {
      await client.query('set local role authenticated');
      await client.query("select set_config('request.jwt.claims', $1, true)",
        [JSON.stringify({ sub: member, role: 'authenticated' })]);
      await client.query(
        "select public.search_tracks_cursor_page('warm up', null, '{}', null, null, null, null, null, null, 100)");
      complete = true;
    }
  } catch {
    // Not yet migrated: nothing is warm.
  }
  await client.query('rollback');
  return complete;
}

// Connections whose warm-up could not run the procedure (no active member
// yet), with when it was last tried; they try again after a request, at most
// once every few seconds.
const partlyWarm = new WeakMap();
const RETRY_WARM_UP_MS = 5000;

export function createPool(config) {
  const pool = new pg.Pool({
    ...config,
    max: POOL_SIZE,
    idleTimeoutMillis: 0,
    application_name: 'selvras-gateway',
    onConnect: async (client) => {
      if (!(await warmUp(client))) partlyWarm.set(client, Date.now());
    },
  });
  pool.on('error', () => { /* a dropped idle connection is replaced on the next checkout */ });
  return pool;
}

// Opens every connection of the pool in the background, so the first
// callers find them open and warm.
export function openAll(pool) {
  const clients = Array.from({ length: POOL_SIZE }, () => pool.connect().catch(() => null));
  return Promise.all(clients).then((opened) => {
    for (const client of opened) client?.release();
  });
}

// Hands a connection back to the pool; one whose warm-up was partial warms
// up again first when it is due, without keeping its caller waiting.
function release(client, broken) {
  const triedAt = partlyWarm.get(client);
  if (broken || triedAt === undefined || Date.now() - triedAt < RETRY_WARM_UP_MS) {
    client.release(broken ?? undefined);
    return;
  }
  partlyWarm.set(client, Date.now());
  warmUp(client).then(
    (complete) => {
      if (complete) partlyWarm.delete(client);
      client.release();
    },
    (e) => client.release(e));
}

// What each connection served lately: the last few procedures it ran, each
// with whom it last ran it for.
const served = new WeakMap();
const SERVED_REMEMBERED = 16;

function remember(client, { what, who }) {
  let recent = served.get(client);
  if (!recent) served.set(client, recent = new Map());
  recent.delete(what);
  recent.set(what, who);
  if (recent.size > SERVED_REMEMBERED) recent.delete(recent.keys().next().value);
}

// A connection that has run a procedure runs it again faster than one that
// has not, and faster still with the same arguments (a page asked again, the
// next page of one search). So a request takes an idle connection that has
// served the same procedure lately, for the same caller if it can, else the
// most recently used one (the pool's own order). The pool keeps its idle
// connections in `_idle` and hands out the last one on the next tick after a
// checkout; the preferred one is moved there on that same tick, just before,
// so two checkouts in one tick each get their own.
function preferIdle(pool, affinity) {
  const idle = pool._idle;
  if (!Array.isArray(idle) || idle.length < 2) return;
  let best = idle.length - 1;
  let bestScore = 0;
  for (let i = idle.length - 1; i >= 0; i -= 1) {
    const recent = served.get(idle[i].client);
    const score = !recent?.has(affinity.what) ? 0 : recent.get(affinity.what) === affinity.who ? 2 : 1;
    if (score > bestScore) {
      best = i;
      bestScore = score;
    }
  }
  if (best !== idle.length - 1) idle.push(...idle.splice(best, 1));
}

function checkout(pool, affinity) {
  if (affinity) process.nextTick(() => preferIdle(pool, affinity));
  return pool.connect();
}

// Runs `fn` in one transaction as the caller. `ctx.serves`, when given,
// names the procedure the request runs, to route it to a connection that has
// run it lately.
export async function asCaller(pool, ctx, fn) {
  if (!ROLES.has(ctx.role)) throw new Error(`unexpected role ${ctx.role}`);
  const affinity = ctx.serves ? { what: ctx.serves, who: ctx.claims?.sub ?? ctx.role } : null;
  const client = await checkout(pool, affinity);
  let broken = null;
  try {
    await client.query(`begin; set local role ${ctx.role}`);
    await client.query(
      "select set_config('request.jwt.claims', $1, true), set_config('request.method', $2, true), "
      + "set_config('statement_timeout', '60s', true)",
      [JSON.stringify(ctx.claims ?? { role: ctx.role }), ctx.method ?? 'GET']);
    const result = await fn(client);
    await client.query('commit');
    return result;
  } catch (e) {
    try {
      await client.query('rollback');
    } catch (rollbackError) {
      broken = rollbackError;
    }
    throw e;
  } finally {
    if (affinity) remember(client, affinity);
    release(client, broken);
  }
}

const CATALOG_SQL = `
with cols as (
  select c.relname as table_name, c.relkind, a.attname as name, a.attnum,
         format_type(a.atttypid, a.atttypmod) as type, t.typname as udt,
         (t.typcategory = 'A') as is_array, a.atttypid in ('json'::regtype, 'jsonb'::regtype) as is_json,
         a.attgenerated <> '' as generated,
         has_column_privilege('anon', c.oid, a.attnum, 'SELECT') as anon_read,
         has_column_privilege('authenticated', c.oid, a.attnum, 'SELECT') as authenticated_read,
         has_column_privilege('service_role', c.oid, a.attnum, 'SELECT') as service_role_read
  from pg_class c
  join pg_namespace n on n.oid = c.relnamespace
  join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped
  join pg_type t on t.oid = a.atttypid
  where n.nspname = $1 and c.relkind in ('r', 'v', 'm', 'p', 'f')
)
select json_build_object(
  'columns', (select coalesce(json_agg(cols order by table_name, attnum), '[]') from cols),
  'constraints', (
    select coalesce(json_agg(json_build_object(
      'name', con.conname, 'type', con.contype, 'table', c.relname, 'foreign_table', fc.relname,
      'columns', (select json_agg(a.attname order by k.ord) from unnest(con.conkey) with ordinality k(num, ord)
                  join pg_attribute a on a.attrelid = con.conrelid and a.attnum = k.num),
      'foreign_columns', (select json_agg(a.attname order by k.ord) from unnest(con.confkey) with ordinality k(num, ord)
                          join pg_attribute a on a.attrelid = con.confrelid and a.attnum = k.num))), '[]')
    from pg_constraint con
    join pg_class c on c.oid = con.conrelid
    left join pg_class fc on fc.oid = con.confrelid
    where c.relnamespace = $1::regnamespace and con.contype in ('p', 'u', 'f')
      and (con.contype <> 'f' or fc.relnamespace = $1::regnamespace)),
  'unique_indexes', (
    select coalesce(json_agg(json_build_object('table', c.relname,
      'columns', (select json_agg(a.attname order by k.ord) from unnest(i.indkey::int2[]) with ordinality k(num, ord)
                  join pg_attribute a on a.attrelid = i.indrelid and a.attnum = k.num))), '[]')
    from pg_index i join pg_class c on c.oid = i.indrelid
    where c.relnamespace = $1::regnamespace and i.indisunique and i.indexprs is null and i.indpred is null),
  'functions', (
    select coalesce(json_agg(json_build_object(
      'name', p.proname, 'returns_set', p.proretset, 'return_type', format_type(p.prorettype, null),
      'return_kind', rt.typtype, 'required', p.pronargs - p.pronargdefaults,
      'args', (select coalesce(json_agg(json_build_object(
                 'name', a.name, 'type', format_type(a.type, null),
                 'is_array', (select typcategory = 'A' from pg_type where oid = a.type),
                 'is_json', a.type in ('json'::regtype, 'jsonb'::regtype)) order by a.ord), '[]')
               from unnest(coalesce(p.proallargtypes, p.proargtypes::oid[]), p.proargnames,
                           coalesce(p.proargmodes, array_fill('i'::"char", array[p.pronargs])))
                    with ordinality a(type, name, mode, ord)
               where a.mode in ('i', 'b', 'v')))), '[]')
    from pg_proc p join pg_type rt on rt.oid = p.prorettype
    where p.pronamespace = $1::regnamespace and p.prokind = 'f')
) as catalog`;

export class Catalog {
  constructor(data) {
    this.tables = new Map();
    for (const col of data.columns) {
      let table = this.tables.get(col.table_name);
      if (!table) {
        table = { name: col.table_name, kind: col.relkind, columns: new Map(), primaryKey: [], uniques: [], foreignKeys: [] };
        this.tables.set(col.table_name, table);
      }
      table.columns.set(col.name, {
        name: col.name, type: col.type, udt: col.udt, isArray: col.is_array, isJson: col.is_json,
        generated: col.generated,
        readableBy: { anon: col.anon_read, authenticated: col.authenticated_read, service_role: col.service_role_read },
      });
    }
    for (const con of data.constraints) {
      const table = this.tables.get(con.table);
      if (!table) continue;
      if (con.type === 'p') table.primaryKey = con.columns;
      if (con.type === 'p' || con.type === 'u') table.uniques.push(con.columns);
      if (con.type === 'f') {
        table.foreignKeys.push({ name: con.name, columns: con.columns, foreignTable: con.foreign_table,
          foreignColumns: con.foreign_columns });
      }
    }
    for (const idx of data.unique_indexes) this.tables.get(idx.table)?.uniques.push(idx.columns);
    this.functions = new Map();
    for (const fn of data.functions) {
      if (!this.functions.has(fn.name)) this.functions.set(fn.name, []);
      this.functions.get(fn.name).push(fn);
    }
  }

  static async load(pool, schema = 'public') {
    const { rows } = await pool.query(CATALOG_SQL, [schema]);
    return new Catalog(rows[0].catalog);
  }

  table(name) {
    return this.tables.get(name);
  }

  readableColumns(table, role) {
    return [...table.columns.values()].filter((c) => c.readableBy[role]);
  }
}

export const quoteIdent = (name) => `"${String(name).replace(/"/g, '""')}"`;
