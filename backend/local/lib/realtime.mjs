// The realtime service: the channel protocol the pinned client speaks over a
// WebSocket (messages are JSON arrays [join_ref, ref, topic, event, payload]),
// with postgres_changes subscriptions. Changes come from the change feed the
// local SQL installs; each one reaches a subscriber only when the subscriber's
// own row rules let it read the row, with the columns its role may read.

import { WebSocketServer } from 'ws';
import { quoteIdent as q } from './db.mjs';

const EVENTS = new Set(['*', 'INSERT', 'UPDATE', 'DELETE']);
const FILTER_OPS = new Set(['eq', 'neq', 'lt', 'lte', 'gt', 'gte', 'in']);
const MAX_CHANNELS_PER_SOCKET = 100;

const POLICY_SQL = `
select c.relname as table_name, c.relrowsecurity as rls,
  coalesce(json_agg(json_build_object(
    'permissive', p.polpermissive,
    'roles', (select coalesce(array_agg(r.rolname), '{}') from pg_roles r where r.oid = any (p.polroles)),
    'public', 0 = any (p.polroles),
    'qual', pg_get_expr(p.polqual, p.polrelid))) filter (where p.oid is not null), '[]') as policies
from pg_class c
left join pg_policy p on p.polrelid = c.oid and p.polcmd in ('r', '*')
where c.relnamespace = 'public'::regnamespace and c.relkind in ('r', 'p')
group by c.relname, c.relrowsecurity`;

function parseFilter(filter, table) {
  if (filter === undefined || filter === null || filter === '') return null;
  const m = /^([A-Za-z_][\w]*)=([a-z]+)\.(.*)$/s.exec(String(filter));
  if (!m || !FILTER_OPS.has(m[2])) throw new Error(`invalid filter: ${filter}`);
  if (!table.columns.has(m[1])) throw new Error(`unknown column in filter: ${m[1]}`);
  let value = m[3];
  if (m[2] === 'in') {
    const list = /^\((.*)\)$/s.exec(value);
    if (!list) throw new Error(`invalid list in filter: ${filter}`);
    value = list[1].split(',').map((v) => v.trim().replace(/^"(.*)"$/s, '$1'));
  }
  return { column: m[1], op: m[2], value };
}

function compare(a, b) {
  const na = Number(a);
  const nb = Number(b);
  if (a !== '' && b !== '' && Number.isFinite(na) && Number.isFinite(nb)) return na - nb;
  return a < b ? -1 : a > b ? 1 : 0;
}

function filterMatches(filter, record) {
  if (!filter) return true;
  if (!record || !(filter.column in record)) return false;
  const raw = record[filter.column];
  if (raw === null) return false;
  const text = typeof raw === 'string' ? raw : JSON.stringify(raw);
  switch (filter.op) {
    case 'eq': return text === filter.value;
    case 'neq': return text !== filter.value;
    case 'lt': return compare(text, filter.value) < 0;
    case 'lte': return compare(text, filter.value) <= 0;
    case 'gt': return compare(text, filter.value) > 0;
    case 'gte': return compare(text, filter.value) >= 0;
    case 'in': return filter.value.includes(text);
    default: return false;
  }
}

export class RealtimeService {
  constructor({ pool, catalog, listenClient, verifyAccessToken, acceptApiKey }) {
    this.pool = pool;
    this.catalog = catalog;
    this.listenClient = listenClient;
    this.verifyAccessToken = verifyAccessToken;
    this.acceptApiKey = acceptApiKey;
    this.sockets = new Set();
    this.nextBindingId = 1;
    this.policies = null;
    this.draining = Promise.resolve();
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 1024 * 1024 });
    this.wss.on('connection', (ws, req, apiRole) => this.onConnection(ws, apiRole));
  }

  async start() {
    await this.loadPolicies();
    this.listenClient.on('notification', () => this.scheduleDrain());
    await this.listenClient.query('listen selvras_realtime');
    this.scheduleDrain();
  }

  async loadPolicies() {
    const { rows } = await this.pool.query(POLICY_SQL);
    this.policies = new Map(rows.map((r) => [r.table_name, r]));
  }

  handleUpgrade(req, socket, head, url) {
    const apiRole = this.acceptApiKey(url.searchParams.get('apikey'));
    if (!apiRole) {
      socket.write('HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n'
        + '{"message":"Invalid API key"}');
      socket.destroy();
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.wss.emit('connection', ws, req, apiRole));
  }

  onConnection(ws, apiRole) {
    const state = { ws, apiRole, channels: new Map() };
    this.sockets.add(state);
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      let message;
      try {
        message = JSON.parse(data.toString('utf8'));
      } catch {
        return;
      }
      if (!Array.isArray(message) || message.length !== 5) return;
      this.onMessage(state, message).catch(() => {});
    });
    ws.on('close', () => this.sockets.delete(state));
    ws.on('error', () => this.sockets.delete(state));
  }

  send(state, joinRef, ref, topic, event, payload) {
    if (state.ws.readyState === state.ws.OPEN) state.ws.send(JSON.stringify([joinRef, ref, topic, event, payload]));
  }

  reply(state, joinRef, ref, topic, status, response) {
    this.send(state, joinRef, ref, topic, 'phx_reply', { status, response });
  }

  // Who the channel's token says the subscriber is; without a token the
  // subscriber has only the API key's role.
  async identify(state, token) {
    if (token === undefined || token === null || token === '' || this.acceptApiKey(token)) {
      const role = this.acceptApiKey(token) ?? state.apiRole;
      return { role, claims: { role } };
    }
    const claims = await this.verifyAccessToken(token);
    return { role: claims.role, claims, expiresAt: claims.exp };
  }

  async onMessage(state, [joinRef, ref, topic, event, payload]) {
    if (typeof topic !== 'string') return;
    if (topic === 'phoenix') {
      if (event === 'heartbeat') this.reply(state, null, ref, topic, 'ok', {});
      return;
    }
    if (event === 'phx_join') {
      await this.join(state, joinRef, ref, topic, payload ?? {});
      return;
    }
    const channel = state.channels.get(topic);
    if (event === 'phx_leave') {
      state.channels.delete(topic);
      this.reply(state, joinRef, ref, topic, 'ok', {});
      this.send(state, joinRef, ref, topic, 'phx_close', {});
      return;
    }
    if (!channel) {
      this.reply(state, joinRef, ref, topic, 'error', { reason: 'unmatched topic' });
      return;
    }
    if (event === 'access_token') {
      try {
        Object.assign(channel, await this.identify(state, payload?.access_token));
        this.reply(state, channel.joinRef, ref, topic, 'ok', {});
      } catch {
        state.channels.delete(topic);
        this.send(state, channel.joinRef, null, topic, 'system',
          { status: 'error', message: 'Invalid token', extension: 'system', channel: topic.replace(/^realtime:/, '') });
        this.send(state, channel.joinRef, null, topic, 'phx_close', {});
      }
      return;
    }
    // Broadcast and presence are not used by the clients; acknowledge them.
    this.reply(state, channel.joinRef, ref, topic, 'ok', {});
  }

  async join(state, joinRef, ref, topic, payload) {
    const fail = (reason) => this.reply(state, joinRef, ref, topic, 'error', { reason });
    if (!topic.startsWith('realtime:') || topic.length > 255) return fail('invalid topic');
    if (!state.channels.has(topic) && state.channels.size >= MAX_CHANNELS_PER_SOCKET) return fail('too many channels');
    let who;
    try {
      who = await this.identify(state, payload.access_token);
    } catch {
      return fail('Invalid token');
    }
    const requested = Array.isArray(payload.config?.postgres_changes) ? payload.config.postgres_changes : [];
    const bindings = [];
    const catalog = this.catalog();
    for (const wanted of requested) {
      const event = String(wanted?.event ?? '').toUpperCase();
      if (!EVENTS.has(event)) return fail(`invalid event: ${wanted?.event}`);
      if ((wanted.schema ?? 'public') !== 'public') return fail(`schema not available: ${wanted.schema}`);
      const table = wanted.table === undefined || wanted.table === '*' ? null : catalog.table(wanted.table);
      if (wanted.table !== undefined && wanted.table !== '*' && !table) return fail(`unknown table: ${wanted.table}`);
      let filter = null;
      try {
        if (wanted.filter) {
          if (!table) throw new Error('a filter needs a table');
          filter = parseFilter(wanted.filter, table);
        }
      } catch (e) {
        return fail(e.message);
      }
      bindings.push({
        id: this.nextBindingId++,
        event: wanted.event,
        matchEvent: event,
        schema: wanted.schema ?? 'public',
        table: wanted.table,
        tableName: table?.name ?? null,
        filter: wanted.filter,
        parsedFilter: filter,
      });
    }
    state.channels.set(topic, { joinRef, bindings, ...who });
    this.reply(state, joinRef, ref, topic, 'ok', {
      postgres_changes: bindings.map((b) => ({ id: b.id, event: b.event, schema: b.schema, table: b.table, filter: b.filter })),
    });
    if (bindings.length) {
      this.send(state, joinRef, null, topic, 'system', {
        status: 'ok', message: 'Subscribed to PostgreSQL', extension: 'postgres_changes',
        channel: topic.replace(/^realtime:/, ''),
      });
    }
  }

  scheduleDrain() {
    this.draining = this.draining.then(() => this.drain()).catch(() => {});
  }

  // Takes the queued changes in order and hands each to its subscribers.
  async drain() {
    for (;;) {
      const { rows } = await this.pool.query(
        `delete from realtime.changes where id in (select id from realtime.changes order by id limit 500)
         returning id, table_schema, table_name, op, record, old_record, committed_at`);
      if (!rows.length) return;
      rows.sort((a, b) => Number(a.id) - Number(b.id));
      for (const change of rows) await this.dispatch(change);
    }
  }

  async dispatch(change) {
    if (change.table_schema !== 'public') return;
    const table = this.catalog().table(change.table_name);
    if (!table) return;
    const subject = change.op === 'DELETE' ? change.old_record : change.record;
    const targets = [];
    const nowSeconds = Date.now() / 1000;
    for (const state of this.sockets) {
      for (const [topic, channel] of state.channels) {
        if (channel.expiresAt && channel.expiresAt < nowSeconds) continue;
        const ids = channel.bindings.filter((b) => (b.tableName === null || b.tableName === table.name)
          && (b.matchEvent === '*' || b.matchEvent === change.op)
          && filterMatches(b.parsedFilter, subject)).map((b) => b.id);
        if (ids.length) targets.push({ state, topic, channel, ids });
      }
    }
    if (!targets.length) return;
    const visibility = new Map();
    for (const target of targets) {
      const { channel } = target;
      const key = `${channel.role}\u0000${channel.claims?.sub ?? ''}`;
      if (!visibility.has(key)) visibility.set(key, this.canRead(channel, table, subject));
      if (!(await visibility.get(key))) continue;
      const columns = this.catalog().readableColumns(table, channel.role);
      const pick = (record) => (record
        ? Object.fromEntries(columns.filter((c) => c.name in record).map((c) => [c.name, record[c.name]]))
        : {});
      const keyOnly = (record) => (record
        ? Object.fromEntries(table.primaryKey.map((c) => [c, record[c]])) : {});
      const data = {
        schema: 'public',
        table: table.name,
        commit_timestamp: new Date(change.committed_at).toISOString(),
        type: change.op,
        columns: columns.map((c) => ({ name: c.name, type: c.udt })),
        record: change.op === 'DELETE' ? {} : pick(change.record),
        old_record: change.op === 'INSERT' ? {} : keyOnly(change.old_record),
        errors: null,
      };
      this.send(target.state, channel.joinRef, null, target.topic, 'postgres_changes', { ids: target.ids, data });
    }
  }

  // Evaluates the table's read rules for the subscriber on the row as it was
  // changed (for a deletion, as it was before).
  async canRead(channel, table, record) {
    if (!record) return false;
    if (channel.role === 'service_role') return true;
    const columns = this.catalog().readableColumns(table, channel.role);
    if (!columns.length) return false;
    const info = this.policies.get(table.name);
    if (!info) return false;
    let condition = 'true';
    if (info.rls) {
      const applies = info.policies.filter((p) => p.public || p.roles.includes(channel.role));
      const permissive = applies.filter((p) => p.permissive).map((p) => `(${p.qual ?? 'true'})`);
      const restrictive = applies.filter((p) => !p.permissive).map((p) => `(${p.qual ?? 'true'})`);
      if (!permissive.length) return false;
      condition = [`(${permissive.join(' or ')})`, ...restrictive].join(' and ');
    }
    const client = await this.pool.connect();
    let broken;
    try {
      await client.query(`begin read only; set local role ${channel.role === 'anon' ? 'anon' : 'authenticated'}`);
      await client.query("select set_config('request.jwt.claims', $1, true)", [JSON.stringify(channel.claims)]);
      const { rows } = await client.query(
        `select exists (select 1 from jsonb_populate_record(null::public.${q(table.name)}, $1) as ${q(table.name)}
         where ${condition}) as visible`, [record]);
      await client.query('commit');
      return rows[0].visible;
    } catch {
      await client.query('rollback').catch((e) => { broken = e; });
      return false;
    } finally {
      client.release(broken);
    }
  }

  close() {
    for (const state of this.sockets) state.ws.terminate();
    this.wss.close();
  }
}
