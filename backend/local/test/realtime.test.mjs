// The realtime channels the clients open, with several members listening at
// once: each receives the changes it may read and nothing else. Changes reach
// one connection in commit order, so a change the listener must see, made
// after one it must not see, shows that the first was held back.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ok, openCommunity } from './support.mjs';

const ALL = (table, filter) => ({ event: '*', schema: 'public', table, ...(filter ? { filter } : {}) });

function watch(client, name, bindings) {
  const events = [];
  let notify = () => {};
  let channel = client.channel(name);
  for (const binding of bindings) {
    channel = channel.on('postgres_changes', binding, (payload) => {
      events.push(payload);
      notify();
    });
  }
  const subscribed = new Promise((resolve, reject) => {
    channel.subscribe((status, error) => {
      if (status === 'SUBSCRIBED') resolve();
      else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') reject(error ?? new Error(status));
    });
  });
  const until = (predicate, what = 'an event') => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name}: no ${what} within 10 s; got ${JSON.stringify(events)}`)), 10000);
    const check = () => {
      const found = events.find(predicate);
      if (found) {
        clearTimeout(timer);
        notify = () => {};
        resolve(found);
      }
    };
    notify = check;
    check();
  });
  return { events, subscribed, until, channel };
}

let c;
let admin;
let a;
let b;
let third;
let pendingMember;
let trackOfA;
let otherTrackOfA;
let trackOfB;

async function publishOne(member, path) {
  const folder = await ok(member.client.from('music_folders').upsert({ owner_id: member.id, local_path: `/m/${member.id}`,
    display_name: 'm', authorization_confirmed_at: new Date().toISOString(), enabled: true },
  { onConflict: 'owner_id,local_path' }).select().single());
  const [row] = await ok(member.client.rpc('publish_inventory_batch', { items: [{ folder_id: folder.id,
    catalog_visible: true, source_relative_path: path, shared_subpath: '', local_modified_at_ms: 1, file_name: path,
    genre: null, audio_format: 'MP3', bytes: 1 }], p_revision: 1 }));
  return row;
}

before(async () => {
  c = await openCommunity();
  admin = await c.member('Admin', { role: 'admin' });
  a = await c.member('DJ A');
  b = await c.member('DJ B');
  third = await c.member('DJ C');
  pendingMember = await c.member('DJ Pendiente', { approve: false });
  trackOfA = await publishOne(a, 'a1.mp3');
  otherTrackOfA = await publishOne(a, 'a2.mp3');
  trackOfB = await publishOne(b, 'b1.mp3');
});
after(async () => { await c?.close(); });

describe('transfers', () => {
  test('"transfers-" without a filter carries only the member\'s own transfers', async () => {
    const feed = watch(a.client, `transfers-${a.id}`, [ALL('transfers')]);
    const offers = watch(a.client, `offer-requests-${a.id}`, [ALL('transfers', `sender_id=eq.${a.id}`)]);
    const badge = watch(b.client, `completed-badge-${b.id}`, [ALL('transfers', `receiver_id=eq.${b.id}`)]);
    // A member asking for another member's rows through the filter gets none of them.
    const snoop = watch(third.client, `offer-requests-${a.id}`, [ALL('transfers', `sender_id=eq.${a.id}`)]);
    const thirdOwn = watch(third.client, `transfers-${third.id}`, [ALL('transfers')]);
    await Promise.all([feed.subscribed, offers.subscribed, badge.subscribed, snoop.subscribed, thirdOwn.subscribed]);

    await ok(third.client.rpc('enqueue_transfer', { p_track_id: trackOfB.id, p_sender_id: b.id }));
    const mine = await ok(b.client.rpc('enqueue_transfer', { p_track_id: trackOfA.id, p_sender_id: a.id }));
    const request = Array.isArray(mine) ? mine[0] : mine;
    await ok(b.client.from('transfers').update({ status: 'completed' }).eq('id', request.id));
    const seen = await feed.until((e) => e.eventType === 'UPDATE' && e.new.status === 'completed');
    assert.equal(seen.new.id, request.id);
    await offers.until((e) => e.new.id === request.id, 'offer request');
    await badge.until((e) => e.new.status === 'completed', 'completed download');
    await thirdOwn.until((e) => e.new.receiver_id === third.id, 'own transfer');

    for (const e of feed.events) assert.ok([e.new.sender_id, e.new.receiver_id].includes(a.id), JSON.stringify(e.new));
    assert.ok(badge.events.every((e) => e.new.receiver_id === b.id));
    // The third member's transfer of B's track came first; A never saw it.
    assert.ok(!feed.events.some((e) => e.new.receiver_id === third.id));
    // And the snooping subscription saw nothing of A's requests, although the
    // third member's own change arrived after them.
    assert.deepEqual(snoop.events, []);
  });
});

describe('profiles and presence', () => {
  test('"active-dj-directory" carries active members\' profiles without e-mail addresses', async () => {
    const directory = watch(third.client, 'active-dj-directory', [ALL('profiles')]);
    await directory.subscribed;
    await c.member('DJ Recién Llegado', { approve: false }); // a pending profile: not in the directory
    await ok(a.client.rpc('update_my_profile', { new_artist_name: 'DJ A Nuevo', new_photo_url: null, new_bio: null,
      new_city: 'Santiago', new_country: 'RD', new_professional_link: null }));
    const seen = await directory.until((e) => e.new.id === a.id);
    assert.equal(seen.new.artist_name, 'DJ A Nuevo');
    assert.ok(!directory.events.some((e) => e.new.status === 'pending'));
    for (const e of directory.events) assert.doesNotMatch(JSON.stringify(e), /@/);
  });

  test('"live-dj-presence" reaches active members only', async () => {
    const live = watch(b.client, 'live-dj-presence', [ALL('dj_presence')]);
    const outsider = watch(pendingMember.client, 'live-dj-presence', [ALL('dj_presence')]);
    const outsiderProfile = watch(pendingMember.client, 'own-profile', [ALL('profiles', `id=eq.${pendingMember.id}`)]);
    await Promise.all([live.subscribed, outsider.subscribed, outsiderProfile.subscribed]);
    await ok(a.client.rpc('heartbeat_dj_presence', { p_endpoint_id: 'node-a' }));
    await live.until((e) => e.new.user_id === a.id);
    // The pending member reads its own profile; that change comes after the heartbeat.
    await ok(c.owner.client.rpc('review_profile', { target_user: pendingMember.id, new_status: 'pending',
      new_role: 'dj', note: 'sigue pendiente' }));
    await outsiderProfile.until((e) => e.new.id === pendingMember.id);
    assert.deepEqual(outsider.events, []);
  });

  test('"charts-module-live" carries chart changes', async () => {
    const charts = watch(b.client, 'charts-module-live', [ALL('chart_entries')]);
    await charts.subscribed;
    assert.equal(await ok(a.client.rpc('claim_chart_refresh')), true);
    await ok(a.client.rpc('replace_chart_entries', { items: [{ genre: 'Salsa', rank: 1, title: 'Uno', artist: 'X',
      source_name: 'Apple Music DO', source_url: null, source_item_id: '1', image_url: null, published_at: null }] }));
    const e = await charts.until((x) => x.eventType === 'INSERT');
    assert.equal(e.new.title, 'Uno');
  });
});

describe('rooms and direct messages', () => {
  test('private rooms and their messages reach their members only', async () => {
    const roomsOfThird = watch(third.client, `global-rooms-${third.id}`,
      [ALL('groups'), ALL('group_members', `user_id=eq.${third.id}`)]);
    await roomsOfThird.subscribed;
    const room = await ok(admin.client.rpc('create_chat_group', { group_name: 'Privada A', group_visibility: 'private' }));
    await ok(admin.client.from('group_members').upsert({ group_id: room, user_id: a.id, member_role: 'member',
      removed_at: null }));
    const insideA = watch(a.client, `global-group-${room}`,
      [ALL('messages', `group_id=eq.${room}`), ALL('group_members', `group_id=eq.${room}`)]);
    const insideThird = watch(third.client, `global-group-${room}`,
      [ALL('messages', `group_id=eq.${room}`), ALL('group_members', `group_id=eq.${room}`)]);
    await Promise.all([insideA.subscribed, insideThird.subscribed]);
    await ok(a.client.from('messages').insert({ group_id: room, sender_id: a.id, body: 'solo para invitados' }));
    await insideA.until((e) => e.table === 'messages' && e.new.body === 'solo para invitados');

    const open = await ok(c.owner.client.rpc('create_chat_group', { group_name: 'Abierta', group_visibility: 'public' }));
    await roomsOfThird.until((e) => e.table === 'group_members' && e.new.group_id === open, 'membership');
    assert.deepEqual(insideThird.events, []);
    assert.ok(!roomsOfThird.events.some((e) => e.new.id === room || e.new.group_id === room));
  });

  test('"direct-" carries a conversation to its two members only', async () => {
    const conversation = await ok(a.client.rpc('open_direct_conversation', { target_user: b.id }));
    const toB = watch(b.client, `direct-${conversation}`, [ALL('direct_messages', `conversation_id=eq.${conversation}`)]);
    const toThird = watch(third.client, `direct-${conversation}`,
      [ALL('direct_messages', `conversation_id=eq.${conversation}`)]);
    const thirdOwn = watch(third.client, `transfers-${third.id}-again`, [ALL('transfers')]);
    await Promise.all([toB.subscribed, toThird.subscribed, thirdOwn.subscribed]);
    await ok(a.client.from('direct_messages').insert({ conversation_id: conversation, sender_id: a.id, body: 'privado' }));
    const seen = await toB.until((e) => e.new.body === 'privado');
    assert.equal(seen.new.sender_id, a.id);
    await ok(third.client.rpc('enqueue_transfer', { p_track_id: otherTrackOfA.id, p_sender_id: a.id }));
    await thirdOwn.until((e) => e.new.track_id === otherTrackOfA.id);
    assert.deepEqual(toThird.events, []);
  });
});

describe('administration and catalog refresh', () => {
  const adminBindings = () => [ALL('profiles'), ALL('music_folders'), ALL('groups'), ALL('catalog_refresh_requests'),
    { event: 'INSERT', schema: 'public', table: 'admin_audit_log' }];

  test('"admin-music-folders" gives administrators the audit log and every folder, members only their own', async () => {
    const forAdmin = watch(admin.client, 'admin-music-folders', adminBindings());
    const forMember = watch(a.client, 'admin-music-folders', adminBindings());
    await Promise.all([forAdmin.subscribed, forMember.subscribed]);
    await ok(b.client.from('music_folders').upsert({ owner_id: b.id, local_path: '/b/other', display_name: 'other',
      authorization_confirmed_at: new Date().toISOString(), enabled: true }, { onConflict: 'owner_id,local_path' }));
    await ok(c.owner.client.rpc('admin_set_profile_role', { target_user: third.id, new_role: 'moderator', reason: 'ayuda' }));
    await ok(a.client.from('music_folders').upsert({ owner_id: a.id, local_path: '/a/other', display_name: 'mine',
      authorization_confirmed_at: new Date().toISOString(), enabled: true }, { onConflict: 'owner_id,local_path' }));
    await forAdmin.until((e) => e.table === 'admin_audit_log', 'audit entry');
    await forAdmin.until((e) => e.table === 'music_folders' && e.new.owner_id === b.id, "B's folder");
    await forMember.until((e) => e.table === 'music_folders' && e.new.display_name === 'mine', 'own folder');
    assert.ok(!forMember.events.some((e) => e.table === 'admin_audit_log'));
    assert.ok(!forMember.events.some((e) => e.table === 'music_folders' && e.new.owner_id !== a.id));
  });

  test('"catalog-refresh-" reaches the member the order is for', async () => {
    const forB = watch(b.client, `catalog-refresh-${b.id}`,
      [{ event: 'INSERT', schema: 'public', table: 'catalog_refresh_requests', filter: `target_user_id=eq.${b.id}` }]);
    const snoop = watch(a.client, `catalog-refresh-${b.id}`,
      [{ event: 'INSERT', schema: 'public', table: 'catalog_refresh_requests', filter: `target_user_id=eq.${b.id}` }]);
    const ownA = watch(a.client, `catalog-refresh-${a.id}`,
      [{ event: 'INSERT', schema: 'public', table: 'catalog_refresh_requests', filter: `target_user_id=eq.${a.id}` }]);
    await Promise.all([forB.subscribed, snoop.subscribed, ownA.subscribed]);
    await ok(admin.client.rpc('admin_request_catalog_refresh', { target_user: b.id }));
    await ok(admin.client.rpc('admin_request_catalog_refresh', { target_user: a.id }));
    await forB.until((e) => e.new.target_user_id === b.id);
    await ownA.until((e) => e.new.target_user_id === a.id);
    assert.deepEqual(snoop.events, []);
  });
});

describe('subscriptions', () => {
  test('a bad filter or an unknown table is refused at join time', async () => {
    for (const binding of [ALL('transfers', 'no_such_column=eq.1'), ALL('no_such_table'),
      ALL('transfers', "sender_id=eq.1;drop table transfers")]) {
      const w = watch(a.client, `bad-${Math.random()}`, [binding]);
      if (binding.filter?.includes('drop')) {
        // A value is only ever compared, never run.
        await w.subscribed;
        continue;
      }
      await assert.rejects(w.subscribed);
    }
    const count = await ok(admin.client.rpc('admin_list_music_folders'));
    assert.ok(Array.isArray(count));
  });
});
