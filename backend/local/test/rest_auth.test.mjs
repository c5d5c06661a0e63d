// Authentication and the table interface as the client library uses them:
// sign-up, sign-in errors, token refresh rotation, recovery through the
// outbox, embeds, exact counts, ranges, upserts, the row rules, and injection
// attempts through filters, identifiers and procedure arguments.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { SignJWT } from 'jose';
import pg from 'pg';
import { connectionConfig, layout } from '../lib/cluster.mjs';
import { PASSWORD, ok, openCommunity } from './support.mjs';

let c;
let a;
let b;
let folderOfA;

before(async () => {
  // Reusing a rotated refresh token ends its session at once here, so the
  // test need not wait out the grace period.
  process.env.SELVRAS_REFRESH_REUSE_GRACE_SECONDS = '0';
  c = await openCommunity();
  a = await c.member('DJ Alfa');
  b = await c.member('DJ Beta');
  folderOfA = await ok(a.client.from('music_folders').upsert({ owner_id: a.id, local_path: 'C:\\Música\\Sets',
    display_name: 'Sets', authorization_confirmed_at: new Date().toISOString(), enabled: true },
  { onConflict: 'owner_id,local_path' }).select().single());
  await ok(a.client.rpc('publish_inventory_batch', { items: Array.from({ length: 25 }, (_, i) => ({
    folder_id: folderOfA.id, catalog_visible: true, source_relative_path: `Salsa/t${String(i).padStart(2, '0')}.mp3`,
    shared_subpath: 'Salsa', local_modified_at_ms: i, file_name: `t${String(i).padStart(2, '0')}.mp3`, genre: 'Salsa',
    audio_format: 'MP3', bytes: 100 + i })), p_revision: 1 }));
});
after(async () => { await c?.close(); });

describe('authentication', () => {
  test('sign-up errors carry the texts the front end recognises', async () => {
    const client = c.newClient();
    const cases = [
      [{ email: a.email, password: PASSWORD }, /user already registered/i],
      [{ email: 'new@selvras.test', password: 'short' }, /password/i],
      [{ email: 'not-an-address', password: PASSWORD }, /email/i],
    ];
    for (const [credentials, pattern] of cases) {
      const { error } = await client.auth.signUp(credentials);
      assert.match(error?.message ?? '', pattern);
    }
    const wrong = await client.auth.signInWithPassword({ email: a.email, password: 'wrong-pass' });
    assert.match(wrong.error.message, /invalid login credentials/i);
    const unknown = await client.auth.signInWithPassword({ email: 'nobody@selvras.test', password: PASSWORD });
    assert.match(unknown.error.message, /invalid login credentials/i);
  });

  test('a session carries the user and its metadata; getUser answers it', async () => {
    const client = c.newClient();
    const { data } = await client.auth.signInWithPassword({ email: a.email, password: PASSWORD });
    assert.equal(data.session.user.id, a.id);
    assert.equal(data.session.user.user_metadata.artist_name, 'DJ Alfa');
    assert.ok(data.session.expires_at > Date.now() / 1000);
    // The folder's settings were written with their defaults on its first start.
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(c.backend.dir, 'settings.json'), 'utf8')), { jwtExpiry: 3600 });
    assert.equal(data.session.expires_in, 3600);
    const user = await client.auth.getUser();
    assert.equal(user.data.user.email, a.email);
  });

  test('refresh tokens rotate and a reused one ends the session', async () => {
    const client = c.newClient();
    const first = (await client.auth.signInWithPassword({ email: b.email, password: PASSWORD })).data.session;
    const second = (await client.auth.refreshSession({ refresh_token: first.refresh_token })).data.session;
    assert.notEqual(second.refresh_token, first.refresh_token);
    assert.notEqual(second.access_token, first.access_token);
    // The native presence service refreshes with plain HTTP.
    const raw = await fetch(`${c.backend.url}/auth/v1/token?grant_type=refresh_token`, {
      method: 'POST',
      headers: { apikey: c.backend.publishableKey, 'content-type': 'application/json' },
      body: JSON.stringify({ refresh_token: second.refresh_token }),
    });
    assert.equal(raw.status, 200);
    const third = await raw.json();
    assert.equal(typeof third.expires_in, 'number');
    const reused = await fetch(`${c.backend.url}/auth/v1/token?grant_type=refresh_token`, {
      method: 'POST',
      headers: { apikey: c.backend.publishableKey, 'content-type': 'application/json' },
      body: JSON.stringify({ refresh_token: first.refresh_token }),
    });
    assert.equal(reused.status, 400);
    assert.match((await reused.json()).msg, /already used/i);
    const after = await c.newClient().auth.refreshSession({ refresh_token: third.refresh_token });
    assert.ok(after.error, 'the session ended with the reuse');
  });

  test('an access token is taken only as signed and only until it expires, however often it was taken before', async () => {
    const { jwtSecret } = JSON.parse(fs.readFileSync(path.join(c.backend.dir, 'secrets.json'), 'utf8'));
    const now = Math.floor(Date.now() / 1000);
    const token = await new SignJWT({ aud: 'authenticated', role: 'authenticated' })
      .setProtectedHeader({ alg: 'HS256', typ: 'JWT' }).setSubject(a.id).setIssuedAt(now).setExpirationTime(now + 2)
      .sign(new TextEncoder().encode(jwtSecret));
    const [head, body, signature] = token.split('.');
    const status = async (bearer) => (await fetch(`${c.backend.url}/rest/v1/profiles?select=id&limit=1`, {
      headers: { apikey: c.backend.publishableKey, authorization: `Bearer ${bearer}` } })).status;
    assert.equal(await status(token), 200);
    assert.equal(await status(token), 200);
    const forged = [
      // The same claims under another signature, and other claims under the same one.
      `${head}.${body}.${signature.slice(0, -2)}${signature.endsWith('AA') ? 'BB' : 'AA'}`,
      `${head}.${Buffer.from(JSON.stringify({ aud: 'authenticated', role: 'service_role', sub: a.id, exp: now + 2 })).toString('base64url')}.${signature}`,
    ];
    for (const bearer of forged) assert.equal(await status(bearer), 401);
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, (now + 2) * 1000 - Date.now()) + 50));
    assert.equal(await status(token), 401);
  });

  test('sign-out ends the session', async () => {
    const client = c.newClient();
    const { data } = await client.auth.signInWithPassword({ email: b.email, password: PASSWORD });
    await client.auth.signOut({ scope: 'local' });
    const refreshed = await c.newClient().auth.refreshSession({ refresh_token: data.session.refresh_token });
    assert.ok(refreshed.error);
  });

  // The recovery mails in the outbox, to `email`, newest last.
  const mailsTo = (email) => fs.readFileSync(path.join(c.backend.dir, 'outbox.log'), 'utf8').trim().split('\n')
    .map(JSON.parse).filter((mail) => mail.to === email);

  test('password recovery writes a mail to the outbox whose token opens a session', async () => {
    const member = await c.member('DJ Olvidadizo');
    const client = c.newClient();
    assert.equal((await client.auth.resetPasswordForEmail(member.email)).error, null);
    assert.equal((await client.auth.resetPasswordForEmail('nobody@selvras.test')).error, null);
    assert.deepEqual(mailsTo('nobody@selvras.test'), []);
    const mails = mailsTo(member.email);
    assert.equal(mails.length, 1);
    const verified = await client.auth.verifyOtp({ token_hash: mails[0].token_hash, type: 'recovery' });
    assert.equal(verified.error, null);
    assert.equal((await client.auth.updateUser({ password: 'nueva-clave' })).error, null);
    const signedIn = await c.newClient().auth.signInWithPassword({ email: member.email, password: 'nueva-clave' });
    assert.equal(signedIn.error, null);
    // The token works once.
    const again = await c.newClient().auth.verifyOtp({ token_hash: mails[0].token_hash, type: 'recovery' });
    assert.ok(again.error);
  });

  test('the recovery mail\'s link opens a page that sets a new password, once and within an hour', async () => {
    const member = await c.member('DJ Sin Clave');
    assert.equal((await c.newClient().auth.resetPasswordForEmail(member.email)).error, null);
    const link = /(http:\/\/\S+)$/.exec(mailsTo(member.email)[0].body)[1];
    assert.ok(link.startsWith(`${c.backend.url}/auth/v1/verify?token=`), link);
    // The page asks for no key, and opening it does not use the link up.
    for (let i = 0; i < 2; i++) {
      const shown = await fetch(link);
      assert.equal(shown.status, 200);
      assert.equal(shown.headers.get('referrer-policy'), 'no-referrer');
      assert.match(shown.headers.get('content-security-policy'), /default-src 'none'/);
      const html = await shown.text();
      assert.match(html, /<form method="post"/);
      assert.ok(html.includes(member.email));
    }
    const token = new URL(link).searchParams.get('token');
    const send = (fields) => fetch(`${c.backend.url}/auth/v1/verify`, {
      method: 'POST', body: new URLSearchParams({ type: 'recovery', token, ...fields }) });
    const refusals = [
      [{ password: 'nueva-clave-1', confirm: 'nueva-clave-2' }, 400, 'Las contraseñas no coinciden.'],
      [{ password: 'corta', confirm: 'corta' }, 400, 'La contraseña debe tener entre 8 y 72 caracteres.'],
      [{ password: 'nueva-clave-1', confirm: 'nueva-clave-1', token: 'otro' }, 410, 'ya se usó o caducó'],
    ];
    for (const [fields, status, text] of refusals) {
      const answer = await send(fields);
      assert.equal(answer.status, status, text);
      assert.ok((await answer.text()).includes(text), text);
    }
    const done = await send({ password: 'nueva-clave-1', confirm: 'nueva-clave-1' });
    assert.equal(done.status, 200);
    assert.match(await done.text(), /Contraseña actualizada/);
    assert.equal((await c.newClient().auth.signInWithPassword({ email: member.email, password: 'nueva-clave-1' })).error,
      null);
    assert.ok((await c.newClient().auth.signInWithPassword({ email: member.email, password: PASSWORD })).error);
    // Once only.
    assert.equal((await fetch(link)).status, 410);
    assert.equal((await send({ password: 'otra-clave-2', confirm: 'otra-clave-2' })).status, 410);

    // A link older than an hour opens nothing.
    assert.equal((await c.newClient().auth.resetPasswordForEmail(member.email)).error, null);
    const late = /(http:\/\/\S+)$/.exec(mailsTo(member.email)[1].body)[1];
    const db = new pg.Client(connectionConfig(layout(c.backend.dir)));
    await db.connect();
    try {
      await db.query("update auth.recovery_tokens set created_at = now() - interval '61 minutes'");
    } finally {
      await db.end();
    }
    assert.equal((await fetch(late)).status, 410);
  });
});

describe('e-mail addresses', () => {
  test('the directory holds no member\'s e-mail; administrators read them through their procedure', async () => {
    const directory = await ok(b.client.from('profiles').select('*').eq('status', 'active').order('artist_name'));
    assert.ok(directory.length >= 3);
    assert.doesNotMatch(JSON.stringify(directory), /@/);
    const own = await ok(b.client.from('profiles').select('*').eq('id', b.id).single());
    assert.equal(own.email, null);
    assert.equal((await b.client.auth.getUser()).data.user.email, b.email);
    const listed = await ok(c.owner.client.rpc('admin_list_profiles'));
    assert.equal(listed.find((p) => p.id === b.id).email, b.email);
  });
});

describe('tables', () => {
  test('ranges, exact counts and order', async () => {
    const { data, count, error } = await a.client.from('tracks').select('id, file_name', { count: 'exact' })
      .eq('owner_id', a.id).order('file_name', { ascending: false }).range(5, 14);
    assert.equal(error, null);
    assert.equal(count, 25);
    assert.equal(data.length, 10);
    assert.equal(data[0].file_name, 't19.mp3');
    const head = await b.client.from('tracks').select('*', { count: 'exact', head: true }).eq('genre', 'Salsa');
    assert.equal(head.count, 25);
    assert.equal(head.data, null);
    const last = await ok(a.client.from('tracks').select('id').eq('owner_id', a.id).range(24, 1000));
    assert.equal(last.length, 1);
  });

  test('filters: in, is, not, gt, or', async () => {
    const some = await ok(a.client.from('tracks').select('file_name').in('file_name', ['t01.mp3', 't02.mp3', 'zz.mp3']));
    assert.equal(some.length, 2);
    const withPath = await ok(a.client.from('tracks').select('id').eq('owner_id', a.id).not('folder_id', 'is', null));
    assert.equal(withPath.length, 25);
    const big = await ok(a.client.from('tracks').select('id').gt('bytes', 120));
    assert.equal(big.length, 4);
    const either = await ok(a.client.from('tracks').select('file_name')
      .or('file_name.eq.t03.mp3,file_name.eq.t04.mp3').order('file_name'));
    assert.deepEqual(either.map((r) => r.file_name), ['t03.mp3', 't04.mp3']);
    const none = await a.client.from('tracks').select('id').eq('owner_id', a.id).eq('file_name', 'zz').maybeSingle();
    assert.deepEqual([none.data, none.error], [null, null]);
    const many = await a.client.from('tracks').select('id').eq('owner_id', a.id).single();
    assert.equal(many.error.code, 'PGRST116');
  });

  test('embeds through foreign keys, the sender hint included', async () => {
    const room = (await ok(a.client.from('groups').select('id').eq('name', 'Comunidad Selvras').single())).id;
    await ok(a.client.from('messages').insert({ group_id: room, sender_id: a.id, body: 'hola sala' }));
    const messages = await ok(b.client.from('messages').select('*, profiles!messages_sender_id_fkey(*)')
      .eq('group_id', room).is('removed_at', null).order('created_at', { ascending: true }));
    assert.equal(messages.at(-1).profiles.artist_name, 'DJ Alfa');
    const plain = await b.client.from('messages').select('*, profiles(*)').eq('group_id', room);
    assert.equal(plain.error.code, 'PGRST201');
    const members = await ok(b.client.from('group_members').select('*, profiles(*)').eq('group_id', room)
      .is('removed_at', null));
    assert.ok(members.some((m) => m.profiles?.id === a.id));

    const [track] = await ok(a.client.from('tracks').select('id').eq('file_name', 't00.mp3'));
    await ok(a.client.rpc('publish_file_offer', { target_track: track.id, p_endpoint_id: 'node-a',
      p_p2p_ticket: `blob${'c'.repeat(60)}`, p_blake3: 'd'.repeat(52) }));
    const offer = await ok(b.client.from('file_offers').select('*, tracks(*)').eq('track_id', track.id)
      .eq('owner_id', a.id).eq('available', true).maybeSingle());
    assert.equal(offer.tracks.file_name, 't00.mp3');
    const transfer = await ok(b.client.rpc('enqueue_transfer', { p_track_id: track.id, p_sender_id: a.id }));
    const rows = await ok(b.client.from('transfers').select('*, tracks(*)')
      .or(`sender_id.eq.${b.id},receiver_id.eq.${b.id}`).order('requested_at', { ascending: false }).limit(200));
    assert.equal(rows[0].id, (Array.isArray(transfer) ? transfer[0] : transfer).id);
    assert.equal(rows[0].tracks.id, track.id);
  });

  test('upsert on the named conflict updates the existing row', async () => {
    const again = await ok(a.client.from('music_folders').upsert({ owner_id: a.id, local_path: 'C:\\Música\\Sets',
      display_name: 'Sets renombrada', authorization_confirmed_at: new Date().toISOString(), enabled: true },
    { onConflict: 'owner_id,local_path' }).select().single());
    assert.equal(again.id, folderOfA.id);
    assert.equal(again.display_name, 'Sets renombrada');
    const [track] = await ok(a.client.from('tracks').select('id').eq('file_name', 't05.mp3'));
    const payload = { track_id: track.id, owner_id: a.id, p2p_ticket: `blob${'e'.repeat(10)}`, endpoint_id: 'n',
      available: true, last_seen_at: new Date().toISOString() };
    const first = await ok(a.client.from('file_offers').upsert(payload, { onConflict: 'track_id,owner_id' }).select().single());
    const second = await ok(a.client.from('file_offers').upsert({ ...payload, endpoint_id: 'n2' },
      { onConflict: 'track_id,owner_id' }).select().single());
    assert.equal(first.id, second.id);
    assert.equal(second.endpoint_id, 'n2');
  });

  test('the row rules keep members to what the screens need', async () => {
    assert.deepEqual(await ok(b.client.from('music_folders').select('*').eq('owner_id', a.id)), []);
    const stolen = await b.client.from('music_folders').upsert({ owner_id: a.id, local_path: '/x', display_name: 'x',
      authorization_confirmed_at: new Date().toISOString(), enabled: true });
    assert.equal(stolen.error.code, '42501');
    const hidden = await a.client.from('music_folders').update({ browser_visible: false }).eq('id', folderOfA.id);
    assert.equal(hidden.error.code, '42501');
    const [track] = await ok(a.client.from('tracks').select('id').eq('file_name', 't06.mp3'));
    const foreignUpdate = await ok(b.client.from('tracks').update({ available: false }).eq('id', track.id).select());
    assert.deepEqual(foreignUpdate, []);
    const forged = await b.client.from('transfers').insert({ track_id: track.id, sender_id: b.id, receiver_id: a.id,
      status: 'queued' });
    assert.equal(forged.error.code, '42501');
    const deleted = await b.client.from('profiles').delete().eq('id', a.id);
    assert.equal(deleted.error.code, '42501');
    const anonymous = await c.newClient().from('profiles').select('*');
    assert.equal(anonymous.error.code, '42501');
  });
});

describe('injection', () => {
  test('filter values, identifiers and procedure arguments never become SQL', async () => {
    const before = await ok(a.client.from('tracks').select('*', { count: 'exact', head: true }));
    const attempts = [
      () => b.client.from('tracks').select('id').eq('file_name', "x'; delete from tracks; --"),
      () => b.client.from('tracks').select('id').or("file_name.eq.x),(delete from tracks"),
      () => b.client.from('tracks').select('id').in('file_name', ["a') or true; --", 'b']),
      () => b.client.from('tracks').select('id; delete from tracks'),
      () => b.client.from('tracks').select('id').order('file_name; delete from tracks'),
      () => b.client.from('tracks").select(1); delete from tracks; --').select('id'),
      () => b.client.from('tracks').select('*, profiles!inner(*) ; drop table profiles')
    ];
    for (const attempt of attempts) {
      const { data, error } = await attempt();
      assert.ok(error || (Array.isArray(data) && data.length === 0), JSON.stringify({ data, error }));
    }
    const search = await ok(b.client.rpc('search_tracks_cursor_page', { p_query: "'); delete from tracks; --",
      p_genre: "x' or '1'='1", p_owner_ids: [], p_edit_type: '%', p_media_format: null, p_folder_year: null,
      p_cursor_relevance: null, p_cursor_created_at: null, p_cursor_id: null, p_limit: 100 }));
    assert.deepEqual(search.items, []);
    // LIKE wildcards in the query match themselves only.
    const wildcard = await ok(b.client.rpc('search_tracks_cursor_page', { p_query: '_', p_genre: null,
      p_owner_ids: [], p_edit_type: null, p_media_format: null, p_folder_year: null, p_cursor_relevance: null,
      p_cursor_created_at: null, p_cursor_id: null, p_limit: 100 }));
    assert.deepEqual(wildcard.items, []);
    const badArgument = await b.client.rpc('get_available_track_count', { p_genre: 'x', 'p_genre) from tracks; --': 1 });
    assert.equal(badArgument.error.code, 'PGRST202');
    const unknown = await b.client.rpc('pg_sleep', { seconds: 1 });
    assert.equal(unknown.error.code, 'PGRST202');
    const after = await ok(a.client.from('tracks').select('*', { count: 'exact', head: true }));
    assert.equal(after, before);
    const count = (await a.client.from('tracks').select('*', { count: 'exact', head: true })).count;
    assert.equal(count, 25);
  });

  test('a procedure that is not there answers PGRST202', async () => {
    const { error } = await a.client.rpc('enqueue_transfer_v9', { p_track_id: a.id });
    assert.equal(error.code, 'PGRST202');
  });
});

describe('requests as the native presence service and broken clients send them', () => {
  test('the heartbeat over plain HTTP succeeds with a session and is refused without one', async () => {
    const session = (await c.newClient().auth.signInWithPassword({ email: a.email, password: PASSWORD })).data.session;
    const heartbeat = (token) => fetch(`${c.backend.url}/rest/v1/rpc/heartbeat_dj_presence`, {
      method: 'POST',
      headers: { apikey: c.backend.publishableKey, authorization: `Bearer ${token}`,
        'content-type': 'application/json', 'user-agent': 'Selvra/background-presence' },
      body: JSON.stringify({ p_endpoint_id: 'native-node' }),
    });
    const okAnswer = await heartbeat(session.access_token);
    assert.ok(okAnswer.status >= 200 && okAnswer.status < 300, String(okAnswer.status));
    const forged = `${session.access_token.slice(0, -4)}AAAA`;
    assert.equal((await heartbeat(forged)).status, 401);
    assert.equal((await heartbeat(c.backend.publishableKey)).status, 401);
  });

  test('malformed requests get a clear error and the gateway keeps answering', async () => {
    const token = (await c.newClient().auth.signInWithPassword({ email: a.email, password: PASSWORD })).data.session.access_token;
    const headers = { apikey: c.backend.publishableKey, authorization: `Bearer ${token}`, 'content-type': 'application/json' };
    const requests = [
      ['POST', '/rest/v1/rpc/heartbeat_dj_presence', '{"p_endpoint_id": '],
      ['POST', '/rest/v1/rpc/heartbeat_dj_presence', '[1, 2]'],
      ['POST', '/rest/v1/music_folders', '"text"'],
      ['PATCH', '/rest/v1/tracks?id=eq.1', '[]'],
      ['GET', '/rest/v1/tracks?select=id&limit=-1', null],
      ['GET', '/rest/v1/tracks?select=id&offset=abc', null],
      ['GET', '/rest/v1/tracks?select=id&bytes=gt.not-a-number', null],
      ['GET', '/rest/v1/tracks?select=id&or=(bytes.eq.1', null],
      ['GET', '/rest/v1/tracks?select=id&file_name=zz.1', null],
      ['GET', '/rest/v1/tracks?select=id,tracks(*)', null],
      ['GET', '/rest/v1/tracks?select=id&order=bytes.sideways', null],
      ['POST', '/auth/v1/token?grant_type=password', 'not json'],
      ['POST', '/auth/v1/token?grant_type=magic', '{}'],
      ['POST', '/storage/v1/object/sign/profile-photos/..%2F..%2Fetc%2Fpasswd', '{"expiresIn": 60}'],
    ];
    for (const [method, route, body] of requests) {
      const res = await fetch(`${c.backend.url}${route}`, { method, headers, body: body ?? undefined });
      assert.ok(res.status >= 400 && res.status < 500, `${method} ${route}: ${res.status}`);
      const answer = await res.json();
      assert.ok(answer.message || answer.msg, JSON.stringify(answer));
    }
    assert.equal((await fetch(`${c.backend.url}/health`)).status, 200);
  });
});

