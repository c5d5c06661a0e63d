// The local backend starts, answers as the hosted API does for sign-up,
// approval and a procedure call, and stops.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { ok, openCommunity } from './support.mjs';

let community;
before(async () => { community = await openCommunity(); });
after(async () => { await community?.close(); });

test('a new member is pending until an administrator approves them', async () => {
  const dj = await community.member('DJ Primera', { approve: false });
  const profile = await ok(dj.client.from('profiles').select('*').eq('id', dj.id).single());
  assert.equal(profile.status, 'pending');
  assert.equal(profile.role, 'dj');
  assert.equal(profile.artist_name, 'DJ Primera');

  const refused = await dj.client.rpc('heartbeat_dj_presence', { p_endpoint_id: 'node-1' });
  assert.equal(refused.error?.code, '42501');
  assert.match(refused.error.message, /cuenta no activa/i);

  await ok(community.owner.client.rpc('review_profile',
    { target_user: dj.id, new_status: 'active', new_role: 'dj', note: 'bienvenida' }));
  await ok(dj.client.rpc('heartbeat_dj_presence', { p_endpoint_id: 'node-1' }));
  const presence = await ok(dj.client.from('dj_presence').select('user_id').eq('user_id', dj.id));
  assert.deepEqual(presence, [{ user_id: dj.id }]);
});

test('the start line names the gateway, the keys and the private PostgreSQL', async () => {
  const { backend } = community;
  assert.match(backend.url, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.equal(backend.publishableKey, 'sb_publishable_selvras_local_development_key');
  assert.match(backend.serviceRoleKey, /^sb_secret_/);
  assert.ok(backend.pgSocketDir.startsWith(backend.dir));
  assert.equal(typeof backend.pgPort, 'number');
  const health = await fetch(`${backend.url}/health`);
  assert.equal(health.status, 200);
  const wrongKey = await fetch(`${backend.url}/rest/v1/profiles`, { headers: { apikey: 'not-a-key' } });
  assert.equal(wrongKey.status, 401);
});
