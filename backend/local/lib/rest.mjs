// The REST service: table reads and writes and remote procedure calls, as the
// front end's client library sends them. Every table, column, relation and
// procedure name is looked up in the catalog before it reaches SQL (and is
// quoted); every value travels as a bind parameter.

import { asCaller, quoteIdent as q } from './db.mjs';
import { restError } from './http.mjs';

const RESERVED = new Set(['select', 'order', 'limit', 'offset', 'on_conflict', 'columns', 'or', 'and', 'not.or', 'not.and']);
const OPERATORS = { eq: '=', neq: '<>', gt: '>', gte: '>=', lt: '<', lte: '<=', like: 'like', ilike: 'ilike' };
const MAX_ROWS = 10000;

const badRequest = (message, details = null) => restError(400, 'PGRST100', message, details);

// Splits at commas outside parentheses and double quotes.
function splitTopLevel(text) {
  const parts = [];
  let depth = 0;
  let quoted = false;
  let current = '';
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (ch === '\\' && quoted && i + 1 < text.length) {
      current += ch + text[++i];
      continue;
    }
    if (ch === '"') quoted = !quoted;
    else if (!quoted && ch === '(') depth++;
    else if (!quoted && ch === ')') depth--;
    if (ch === ',' && depth === 0 && !quoted) {
      parts.push(current);
      current = '';
    } else {
      current += ch;
    }
    if (depth < 0) throw badRequest(`unbalanced parentheses in "${text}"`);
  }
  if (depth !== 0 || quoted) throw badRequest(`unbalanced parentheses or quotes in "${text}"`);
  parts.push(current);
  return parts;
}

function unquote(value) {
  if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) {
    return value.slice(1, -1).replace(/\\(.)/g, '$1');
  }
  return value;
}

// select=*,alias:column,relation!hint(*)
export function parseSelect(text) {
  if (text === undefined || text === null || text === '') text = '*';
  return splitTopLevel(text).map((raw) => {
    const item = raw.trim();
    if (item === '') throw badRequest('empty item in select');
    const embed = /^(?:([A-Za-z_][\w]*):)?([A-Za-z_][\w]*)((?:![\w]+)*)\((.*)\)$/s.exec(item);
    if (embed) {
      const hints = embed[3].split('!').filter(Boolean);
      const inner = hints.includes('inner');
      return {
        kind: 'embed', alias: embed[1] ?? embed[2], relation: embed[2],
        hint: hints.find((h) => h !== 'inner' && h !== 'left') ?? null, inner, select: parseSelect(embed[4]),
      };
    }
    if (item === '*') return { kind: 'star' };
    const column = /^(?:([A-Za-z_][\w]*):)?([A-Za-z_][\w]*)$/.exec(item);
    if (!column) throw badRequest(`"${item}" is not a column or relation`);
    return { kind: 'column', alias: column[1] ?? column[2], name: column[2] };
  });
}

// One "operator.value" with an optional "not." in front.
function parseCondition(column, text) {
  let negate = false;
  let rest = text;
  if (rest.startsWith('not.')) {
    negate = true;
    rest = rest.slice(4);
  }
  const dot = rest.indexOf('.');
  if (dot < 0) throw badRequest(`"${text}" has no operator`);
  const op = rest.slice(0, dot);
  const value = rest.slice(dot + 1);
  if (op === 'in') {
    const m = /^\((.*)\)$/s.exec(value);
    if (!m) throw badRequest(`"in" needs a list in parentheses: ${value}`);
    const items = m[1] === '' ? [] : splitTopLevel(m[1]).map((v) => unquote(v.trim()));
    return { type: 'cond', column, op, value: items, negate };
  }
  if (op === 'is') {
    const v = value.toLowerCase();
    if (!['null', 'true', 'false', 'unknown', 'not_null'].includes(v)) throw badRequest(`"is" takes null, true, false or unknown: ${value}`);
    return { type: 'cond', column, op, value: v, negate };
  }
  if (!(op in OPERATORS)) throw badRequest(`unknown operator "${op}"`);
  return { type: 'cond', column, op, value: unquote(value), negate };
}

// or=(a.eq.1,and(b.gt.2,c.lt.3))
function parseLogic(kind, text, negate = false) {
  const m = /^\((.*)\)$/s.exec(text);
  if (!m) throw badRequest(`"${kind}" needs a list in parentheses`);
  const children = splitTopLevel(m[1]).map((raw) => {
    const item = raw.trim();
    const nested = /^(not\.)?(and|or)(\(.*\))$/s.exec(item);
    if (nested) return parseLogic(nested[2], nested[3], Boolean(nested[1]));
    const dot = item.indexOf('.');
    if (dot < 0) throw badRequest(`"${item}" is not a condition`);
    return parseCondition(item.slice(0, dot), item.slice(dot + 1));
  });
  return { type: kind, children, negate };
}

export function parseFilters(params) {
  const conditions = [];
  for (const [key, value] of params) {
    if (key === 'or' || key === 'and') conditions.push(parseLogic(key, value));
    else if (key === 'not.or' || key === 'not.and') conditions.push(parseLogic(key.slice(4), value, true));
    else if (!RESERVED.has(key)) conditions.push(parseCondition(key, value));
  }
  return conditions;
}

export function parseOrder(text) {
  if (!text) return [];
  return splitTopLevel(text).map((raw) => {
    const parts = raw.trim().split('.');
    const column = parts.shift();
    const ordering = { column, direction: 'asc', nulls: null };
    for (const p of parts) {
      if (p === 'asc' || p === 'desc') ordering.direction = p;
      else if (p === 'nullsfirst') ordering.nulls = 'first';
      else if (p === 'nullslast') ordering.nulls = 'last';
      else throw badRequest(`unknown order modifier "${p}"`);
    }
    return ordering;
  });
}

class Params {
  constructor() {
    this.values = [];
  }

  add(value) {
    this.values.push(value);
    return `$${this.values.length}`;
  }
}

function requireTable(catalog, name) {
  const table = catalog.table(name);
  if (!table) {
    throw restError(404, '42P01', `relation "public.${name}" does not exist`, null,
      'Check the table name in the request.');
  }
  return table;
}

function requireColumn(table, name) {
  const column = table.columns.get(name);
  if (!column) throw restError(400, '42703', `column ${table.name}.${name} does not exist`);
  return column;
}

// A value for a column: JSON text for json columns, arrays as arrays, and the
// text form for everything else, cast by PostgreSQL to the column's type.
function columnValue(column, value) {
  if (value === null || value === undefined) return null;
  if (column.isJson) return JSON.stringify(value);
  if (column.isArray) {
    if (!Array.isArray(value)) throw restError(400, '22P02', `column ${column.name} takes a list`);
    return value;
  }
  if (typeof value === 'object') throw restError(400, '22P02', `column ${column.name} does not take an object`);
  return String(value);
}

function conditionSql(table, alias, cond, params) {
  if (cond.type === 'and' || cond.type === 'or') {
    if (cond.children.length === 0) return cond.negate ? 'false' : 'true';
    const joined = cond.children.map((c) => conditionSql(table, alias, c, params)).join(` ${cond.type} `);
    return `${cond.negate ? 'not ' : ''}(${joined})`;
  }
  const column = requireColumn(table, cond.column);
  const ref = `${alias}.${q(column.name)}`;
  let sql;
  if (cond.op === 'is') {
    sql = cond.value === 'not_null' ? `${ref} is not null` : `${ref} is ${cond.value}`;
  } else if (cond.op === 'in') {
    sql = `${ref} = any(${params.add(cond.value)}::${column.type}[])`;
  } else if (cond.op === 'like' || cond.op === 'ilike') {
    sql = `${ref}::text ${cond.op} ${params.add(cond.value.replace(/\*/g, '%'))}`;
  } else {
    sql = `${ref} ${OPERATORS[cond.op]} ${params.add(cond.value)}::${column.type}`;
  }
  return cond.negate ? `not (${sql})` : sql;
}

function whereSql(table, alias, conditions, params) {
  if (conditions.length === 0) return '';
  return ` where ${conditions.map((c) => conditionSql(table, alias, c, params)).join(' and ')}`;
}

// The relation an embed names: a foreign key from the table to the embedded
// one (one row) or from the embedded table to this one (a list).
function findRelation(catalog, table, embed) {
  const target = requireTable(catalog, embed.relation);
  const matches = (fk) => !embed.hint || fk.name === embed.hint
    || (fk.columns.length === 1 && fk.columns[0] === embed.hint);
  const candidates = [
    ...table.foreignKeys.filter((fk) => fk.foreignTable === target.name && matches(fk))
      .map((fk) => ({ kind: 'one', fk, target, localColumns: fk.columns, targetColumns: fk.foreignColumns })),
    ...target.foreignKeys.filter((fk) => fk.foreignTable === table.name && matches(fk))
      .map((fk) => ({ kind: 'many', fk, target, localColumns: fk.foreignColumns, targetColumns: fk.columns })),
  ];
  if (candidates.length === 0) {
    throw restError(400, 'PGRST200',
      `Could not find a relationship between '${table.name}' and '${embed.relation}' in the schema cache`);
  }
  if (candidates.length > 1) {
    throw restError(300, 'PGRST201',
      `Could not embed because more than one relationship was found for '${table.name}' and '${embed.relation}'`,
      candidates.map((c) => c.fk.name).join(', '), 'Name the relationship with "!" and the foreign key.');
  }
  return candidates[0];
}

let aliasCounter = 0;
const nextAlias = () => `_t${++aliasCounter % 1000000}`;

// The select list of a row: (expression, output name) pairs, embeds as
// correlated subqueries that run under the same role and row rules.
function selectList(catalog, table, alias, items, role) {
  const out = [];
  for (const item of items) {
    if (item.kind === 'star') {
      const readable = catalog.readableColumns(table, role);
      if (!readable.length) throw restError(role === 'anon' ? 401 : 403, '42501', `permission denied for table ${table.name}`);
      for (const c of readable) out.push(`${alias}.${q(c.name)} as ${q(c.name)}`);
    } else if (item.kind === 'column') {
      requireColumn(table, item.name);
      out.push(`${alias}.${q(item.name)} as ${q(item.alias)}`);
    } else {
      const rel = findRelation(catalog, table, item);
      const inner = nextAlias();
      const join = rel.localColumns.map((c, i) => `${inner}.${q(rel.targetColumns[i])} = ${alias}.${q(c)}`).join(' and ');
      const cols = selectList(catalog, rel.target, inner, item.select, role);
      const sub = `select ${cols.join(', ')} from public.${q(rel.target.name)} ${inner} where ${join}`;
      const e = nextAlias();
      out.push(rel.kind === 'one'
        ? `(select row_to_json(${e}) from (${sub} limit 1) ${e}) as ${q(item.alias)}`
        : `(select coalesce(json_agg(row_to_json(${e})), '[]') from (${sub}) ${e}) as ${q(item.alias)}`);
    }
  }
  if (out.length === 0) throw badRequest('nothing selected');
  return out;
}

// Columns a mutation must hand back for the select list to be built on them.
function neededColumns(catalog, table, items, role) {
  const names = new Set();
  for (const item of items) {
    if (item.kind === 'star') catalog.readableColumns(table, role).forEach((c) => names.add(c.name));
    else if (item.kind === 'column') names.add(requireColumn(table, item.name).name);
    else findRelation(catalog, table, item).localColumns.forEach((c) => names.add(c));
  }
  return [...names];
}

function embedFilters(catalog, table, alias, items) {
  // !inner embeds drop rows whose embedded row is missing or hidden.
  const clauses = [];
  for (const item of items) {
    if (item.kind !== 'embed' || !item.inner) continue;
    const rel = findRelation(catalog, table, item);
    const inner = nextAlias();
    const join = rel.localColumns.map((c, i) => `${inner}.${q(rel.targetColumns[i])} = ${alias}.${q(c)}`).join(' and ');
    clauses.push(`exists (select 1 from public.${q(rel.target.name)} ${inner} where ${join})`);
  }
  return clauses;
}

function parsePrefer(req) {
  const prefer = {};
  for (const header of [req.headers.prefer].flat().filter(Boolean)) {
    for (const part of header.split(',')) {
      const [k, v] = part.trim().split('=');
      if (k) prefer[k.trim()] = (v ?? '').trim();
    }
  }
  return prefer;
}

function wantsObject(req) {
  return /application\/vnd\.pgrst\.object\+json/.test(req.headers.accept ?? '');
}

function rangeOf(url, req) {
  let limit = url.searchParams.get('limit');
  let offset = url.searchParams.get('offset');
  const range = /^(\d+)-(\d*)$/.exec(req.headers.range ?? '');
  if (range && limit === null && offset === null) {
    offset = range[1];
    if (range[2] !== '') limit = String(Number(range[2]) - Number(range[1]) + 1);
  }
  const parsedLimit = limit === null ? null : Number(limit);
  const parsedOffset = offset === null ? 0 : Number(offset);
  if ((parsedLimit !== null && (!Number.isInteger(parsedLimit) || parsedLimit < 0))
      || !Number.isInteger(parsedOffset) || parsedOffset < 0) {
    throw badRequest('limit and offset must be whole numbers of at least 0');
  }
  return { limit: parsedLimit, offset: parsedOffset };
}

function orderSql(table, alias, order) {
  if (order.length === 0) return '';
  return ` order by ${order.map((o) => {
    requireColumn(table, o.column);
    return `${alias}.${q(o.column)} ${o.direction}${o.nulls ? ` nulls ${o.nulls}` : ''}`;
  }).join(', ')}`;
}

function contentRange(offset, n, total) {
  const span = n > 0 ? `${offset}-${offset + n - 1}` : '*';
  return `${span}/${total ?? '*'}`;
}

// Answers the aggregated rows as a list, or as one object when the client
// asked for exactly one.
function shapeRows(req, count, bodyText, firstText) {
  if (wantsObject(req)) {
    if (count !== 1) {
      throw restError(406, 'PGRST116', 'JSON object requested, multiple (or no) rows returned',
        `The result contains ${count} rows`);
    }
    return firstText;
  }
  return bodyText;
}

const AGGREGATE = (source) => `count(*)::int as n, coalesce(json_agg(row_to_json(${source})), '[]')::text as body,
  (json_agg(row_to_json(${source})) -> 0)::text as first`;

async function readTable(ctx, catalog, table, url, req, res) {
  const params = new Params();
  const select = parseSelect(url.searchParams.get('select'));
  const conditions = parseFilters(url.searchParams);
  const order = parseOrder(url.searchParams.get('order'));
  const { limit, offset } = rangeOf(url, req);
  const prefer = parsePrefer(req);
  const alias = nextAlias();
  let where = whereSql(table, alias, conditions, params);
  const extra = embedFilters(catalog, table, alias, select);
  if (extra.length) where += `${where ? ' and ' : ' where '}${extra.join(' and ')}`;
  const head = req.method === 'HEAD';
  const cols = selectList(catalog, table, alias, select, ctx.role);
  const pageLimit = limit === null ? MAX_ROWS : Math.min(limit, MAX_ROWS);
  const rowsSql = `select ${cols.join(', ')} from public.${q(table.name)} ${alias}${where}${orderSql(table, alias, order)}`
    + ` limit ${pageLimit} offset ${offset}`;
  const sql = `select ${AGGREGATE('_s')} from (${rowsSql}) _s`;
  const countSql = prefer.count ? `select count(*)::bigint as total from public.${q(table.name)} ${alias}${where}` : null;
  const result = await asCaller(ctx.pool, ctx, async (client) => {
    const rows = head ? { rows: [{ n: 0, body: '[]', first: null }] } : await client.query(sql, params.values);
    const total = countSql ? (await client.query(countSql, params.values)).rows[0].total : null;
    return { ...rows.rows[0], total };
  });
  const headers = { 'content-range': contentRange(offset, result.n, result.total) };
  if (head) return { status: 200, headers, body: null };
  return { status: 200, headers, body: shapeRows(req, result.n, result.body, result.first) };
}

function rowsOfBody(body, url) {
  const rows = Array.isArray(body) ? body : [body];
  if (rows.length === 0) return { rows, columns: [] };
  if (rows.some((r) => r === null || typeof r !== 'object' || Array.isArray(r))) {
    throw restError(400, 'PGRST102', 'All object keys must match');
  }
  const listed = url.searchParams.get('columns');
  const columns = listed
    ? listed.split(',').map((c) => unquote(c.trim()))
    : [...new Set(rows.flatMap((r) => Object.keys(r)))];
  return { rows, columns };
}

async function writeTable(ctx, catalog, table, url, req, body) {
  const params = new Params();
  const prefer = parsePrefer(req);
  const representation = prefer.return === 'representation';
  const select = parseSelect(url.searchParams.get('select'));
  const alias = nextAlias();
  let statement;
  let isInsert = false;
  if (req.method === 'POST') {
    isInsert = true;
    const { rows, columns } = rowsOfBody(body, url);
    if (rows.length === 0) return { status: 201, headers: { 'content-range': '*/0' }, body: representation ? '[]' : null };
    const cols = columns.map((c) => requireColumn(table, c));
    const useDefault = prefer.missing === 'default';
    const values = rows.map((r) => `(${cols.map((c) => (Object.hasOwn(r, c.name)
      ? `${params.add(columnValue(c, r[c.name]))}::${c.type}`
      : (useDefault ? 'default' : 'null'))).join(', ')})`).join(', ');
    statement = `insert into public.${q(table.name)} as ${alias} (${cols.map((c) => q(c.name)).join(', ')}) values ${values}`;
    if (prefer.resolution === 'merge-duplicates' || prefer.resolution === 'ignore-duplicates') {
      const target = url.searchParams.get('on_conflict')
        ? url.searchParams.get('on_conflict').split(',').map((c) => requireColumn(table, c.trim()).name)
        : table.primaryKey;
      if (!target.length || !table.uniques.some((u) => u.length === target.length && u.every((c) => target.includes(c)))) {
        throw restError(400, '42P10', 'there is no unique or exclusion constraint matching the ON CONFLICT columns');
      }
      const conflict = ` on conflict (${target.map(q).join(', ')})`;
      statement += prefer.resolution === 'ignore-duplicates' || cols.length === 0
        ? `${conflict} do nothing`
        : `${conflict} do update set ${cols.map((c) => `${q(c.name)} = excluded.${q(c.name)}`).join(', ')}`;
    }
  } else if (req.method === 'PATCH') {
    if (body === null || typeof body !== 'object' || Array.isArray(body)) {
      throw restError(400, 'PGRST102', 'An update takes one JSON object');
    }
    const cols = Object.keys(body).map((c) => requireColumn(table, c));
    if (cols.length === 0) return { status: 204, headers: {}, body: null };
    const sets = cols.map((c) => `${q(c.name)} = ${params.add(columnValue(c, body[c.name]))}::${c.type}`);
    statement = `update public.${q(table.name)} ${alias} set ${sets.join(', ')}`
      + whereSql(table, alias, parseFilters(url.searchParams), params);
  } else {
    statement = `delete from public.${q(table.name)} ${alias}${whereSql(table, alias, parseFilters(url.searchParams), params)}`;
  }

  const returned = representation ? neededColumns(catalog, table, select, ctx.role) : [];
  const returning = returned.length ? ` returning ${returned.map((c) => `${alias}.${q(c)}`).join(', ')}` : ' returning 1';
  const outAlias = nextAlias();
  const rowsSql = representation
    ? `select ${selectList(catalog, table, outAlias, select, ctx.role).join(', ')} from _w ${outAlias}`
    : 'select 1 from _w';
  const sql = `with _w as (${statement}${returning}) select ${AGGREGATE('_s')} from (${rowsSql}) _s`;
  const result = await asCaller(ctx.pool, ctx, async (client) => {
    const r = await client.query(sql, params.values);
    if (wantsObject(req) && r.rows[0].n !== 1) {
      throw restError(406, 'PGRST116', 'JSON object requested, multiple (or no) rows returned',
        `The result contains ${r.rows[0].n} rows`);
    }
    return r.rows[0];
  });
  const headers = { 'content-range': `*/${result.n}` };
  if (!representation) return { status: isInsert ? 201 : 204, headers, body: null };
  return { status: isInsert ? 201 : 200, headers, body: shapeRows(req, result.n, result.body, result.first) };
}

// Remote procedures ---------------------------------------------------------

function chooseFunction(catalog, name, argNames) {
  const candidates = catalog.functions.get(name) ?? [];
  const fits = candidates.filter((fn) => {
    const names = fn.args.map((a) => a.name);
    if (!argNames.every((a) => names.includes(a))) return false;
    return fn.args.slice(0, fn.required).every((a) => argNames.includes(a.name));
  });
  if (fits.length === 0) {
    const shown = argNames.length ? argNames.join(', ') : '';
    throw restError(404, 'PGRST202',
      `Could not find the function public.${name}(${shown}) in the schema cache`,
      `Searched for the function public.${name} with parameters ${shown || 'none'} in the schema cache`);
  }
  if (fits.length > 1) {
    throw restError(300, 'PGRST203', `Could not choose the best candidate function between overloads of public.${name}`);
  }
  return fits[0];
}

function argumentsFrom(req, url, body) {
  if (req.method === 'GET' || req.method === 'HEAD') {
    const args = {};
    for (const [k, v] of url.searchParams) if (!RESERVED.has(k)) args[k] = v;
    return args;
  }
  if (body === undefined) return {};
  if (body === null || typeof body !== 'object' || Array.isArray(body)) {
    throw restError(400, 'PGRST102', 'Procedure arguments must be one JSON object');
  }
  return body;
}

async function callProcedure(ctx, catalog, name, url, req, body) {
  const args = argumentsFrom(req, url, body);
  const fn = chooseFunction(catalog, name, Object.keys(args));
  const params = new Params();
  const given = fn.args.filter((a) => Object.hasOwn(args, a.name));
  const argsRef = given.length ? params.add(JSON.stringify(args)) : null;
  const passed = given.map((a) => {
    const name = params.add(a.name);
    const key = `${argsRef}::jsonb -> ${name}::text`;
    let value;
    if (a.is_json) value = `(${key})::${a.type}`;
    else if (a.is_array) {
      value = `(case when jsonb_typeof(${key}) = 'array' then array(select jsonb_array_elements_text(${key})) end)::${a.type}`;
    } else value = `(${argsRef}::jsonb ->> ${name}::text)::${a.type}`;
    return `${q(a.name)} => ${value}`;
  });
  const call = `public.${q(fn.name)}(${passed.join(', ')})`;
  let sql;
  let shape;
  if (fn.return_type === 'void') {
    sql = `select ${call}`;
    shape = 'void';
  } else if (fn.returns_set) {
    const { limit, offset } = rangeOf(url, req);
    sql = `select ${AGGREGATE('_r')} from (select * from ${call} _r limit ${limit ?? 'all'} offset ${offset}) _r`;
    shape = 'set';
  } else if (fn.return_kind === 'c') {
    sql = `select count(*)::int as n, row_to_json(_r)::text as body from ${call} _r group by _r`;
    shape = 'object';
  } else {
    sql = `select to_json(${call})::text as body`;
    shape = 'scalar';
  }
  const result = await asCaller(ctx.pool, { ...ctx, method: req.method, serves: `rpc ${fn.name}` },
    (client) => client.query(sql, params.values));
  if (shape === 'void') return { status: 204, headers: {}, body: null };
  const row = result.rows[0];
  if (shape === 'set') {
    return { status: 200, headers: { 'content-range': contentRange(0, row.n, null) },
      body: shapeRows(req, row.n, row.body, row.first) };
  }
  if (shape === 'object') return { status: 200, headers: {}, body: row ? row.body : 'null' };
  return { status: 200, headers: {}, body: row.body ?? 'null' };
}

export async function handleRest(ctx, req, url, path, body) {
  const catalog = ctx.catalog();
  if (path.startsWith('rpc/')) {
    const name = path.slice(4);
    if (!/^[A-Za-z_][\w]*$/.test(name)) throw restError(404, 'PGRST202', `Could not find the function public.${name} in the schema cache`);
    if (!['GET', 'HEAD', 'POST'].includes(req.method)) throw restError(405, 'PGRST117', `Unsupported HTTP method: ${req.method}`);
    try {
      return await callProcedure(ctx, catalog, name, url, req, body);
    } catch (e) {
      // A procedure added since the catalog was read is found after a reload.
      if (e.body?.code !== 'PGRST202' || !ctx.reloadCatalog) throw e;
      return callProcedure(ctx, await ctx.reloadCatalog(), name, url, req, body);
    }
  }
  if (!/^[A-Za-z_][\w]*$/.test(path)) throw restError(404, '42P01', `relation "public.${path}" does not exist`);
  const table = requireTable(catalog, path);
  if (req.method === 'GET' || req.method === 'HEAD') return readTable(ctx, catalog, table, url, req);
  if (['POST', 'PATCH', 'DELETE'].includes(req.method)) return writeTable(ctx, catalog, table, url, req, body);
  throw restError(405, 'PGRST117', `Unsupported HTTP method: ${req.method}`);
}
