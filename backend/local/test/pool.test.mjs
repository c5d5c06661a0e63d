// The gateway's connections: warmed before use without leaving anything on
// the connection, and a request routed to the connection that last served
// the same procedure for the same caller.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { asCaller, createPool, openAll, POOL_SIZE, warmUp } from '../lib/db.mjs';
import { connectionConfig, layout } from '../lib/cluster.mjs';
import { startBackend } from '../testing.mjs';

let backend;
let pool;
before(async () => {
  backend = await startBackend();
  pool = createPool(connectionConfig(layout(backend.dir)));
});
after(async () => {
  await pool?.end();
  await backend?.stop();
});

// What a connection carries between requests: none of it may be left by a
// warm-up or a caller.
const STATE_SQL = `select current_user as role, coalesce(current_setting('request.jwt.claims', true), '') as claims,
  current_setting('statement_timeout') as timeout, txid_current_if_assigned() as txid, pg_backend_pid() as pid`;

async function counts(client) {
  const { rows } = await client.query(`select (select count(*) from public.profiles) as profiles,
    (select count(*) from auth.users) as users, (select count(*) from public.tracks) as tracks`);
  return rows[0];
}

test('a warm-up runs the search as a member when there is one, and leaves no trace', async () => {
  const client = await pool.connect();
  try {
    // Before any member is active, neither this warm-up nor the gateway's own
    // (of its whole pool, at its start) raises an error in PostgreSQL's log.
    assert.equal(await warmUp(client), false, 'no active member yet: the procedure does not run');
    // As many requests at once as the gateway has connections: all of them
    // are open and warm.
    await Promise.all(Array.from({ length: POOL_SIZE }, () => fetch(`${backend.url}/rest/v1/app_releases?select=id`,
      { headers: { apikey: backend.publishableKey } }).then((r) => r.arrayBuffer())));
    const log = fs.readFileSync(layout(backend.dir).log, 'utf8');
    assert.doesNotMatch(log, /ERROR/, log);
    await backend.createOwner({ email: 'owner@selvras.test', password: 'owner-pass-1' });
    const before = await counts(client);
    assert.equal(await warmUp(client), true);
    assert.deepEqual(await counts(client), before);
    const { rows: [state] } = await client.query(STATE_SQL);
    assert.deepEqual({ role: state.role, claims: state.claims, timeout: state.timeout, txid: state.txid },
      { role: 'postgres', claims: '', timeout: '0', txid: null });
  } finally {
    client.release();
  }
});

test('requests go back to the connection that served the same procedure for the same caller', async () => {
  await openAll(pool);
  assert.equal(pool.totalCount, POOL_SIZE);
  const pidOf = (ctx) => asCaller(pool, { role: 'authenticated', ...ctx }, async (client) => {
    const { rows: [state] } = await client.query(STATE_SQL);
    assert.equal(state.role, 'authenticated');
    return { pid: state.pid, claims: JSON.parse(state.claims) };
  });
  const dj = (sub, serves) => ({ claims: { sub, role: 'authenticated' }, serves });
  const [first, second] = await Promise.all([pidOf(dj('a', 'rpc search')), pidOf(dj('b', 'rpc search'))]);
  assert.notEqual(first.pid, second.pid);
  // Other work in between, several at once, reorders the idle connections.
  for (let round = 0; round < 3; round += 1) {
    await Promise.all(Array.from({ length: POOL_SIZE }, (_, k) => pidOf(dj(`c${k}`, `rpc other ${k}`))));
  }
  // Two in the same tick each find their own.
  const [againA, againB] = await Promise.all([pidOf(dj('a', 'rpc search')), pidOf(dj('b', 'rpc search'))]);
  assert.equal(againA.pid, first.pid);
  assert.equal(againB.pid, second.pid);
  assert.deepEqual(againA.claims, { sub: 'a', role: 'authenticated' }, 'each request sets its own claims');
  // A caller new to the procedure takes a connection that has run it.
  const newcomer = await pidOf(dj('d', 'rpc search'));
  assert.ok([first.pid, second.pid].includes(newcomer.pid));
  // Between requests a connection holds neither role nor claims.
  const client = await pool.connect();
  try {
    const { rows: [state] } = await client.query(STATE_SQL);
    assert.deepEqual([state.role, state.claims, state.txid], ['postgres', '', null]);
  } finally {
    client.release();
  }
});
