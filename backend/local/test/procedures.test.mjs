// Every remote procedure of the clients, called by a member it allows and by
// one it refuses, through the client library.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ok, openCommunity } from './support.mjs';

const BLAKE3 = 'a'.repeat(52);
const TICKET = `blob${'b'.repeat(80)}`;

let c;
let admin;
let moderator;
let sender;
let receiver;
let pending;
let suspended;
let folder;
let tracks;

before(async () => {
  c = await openCommunity();
  admin = await c.member('Admin Uno', { role: 'admin' });
  moderator = await c.member('Moderadora', { role: 'moderator' });
  sender = await c.member('DJ Emisor');
  receiver = await c.member('DJ Receptor');
  pending = await c.member('DJ Pendiente', { approve: false });
  suspended = await c.member('DJ Suspendido');
  await ok(c.owner.client.rpc('review_profile',
    { target_user: suspended.id, new_status: 'suspended', new_role: 'dj', note: 'prueba' }));
  folder = await ok(sender.client.from('music_folders').upsert({
    owner_id: sender.id, local_path: '/music/sets', display_name: 'sets',
    authorization_confirmed_at: new Date().toISOString(), enabled: true,
  }, { onConflict: 'owner_id,local_path' }).select().single());
  tracks = await ok(sender.client.rpc('publish_inventory_batch', {
    items: [
      { folder_id: folder.id, catalog_visible: true, source_relative_path: 'Merengue/Los Hermanos - Tambora (Intro).mp3',
        shared_subpath: 'Merengue', local_modified_at_ms: 1000, file_name: 'Los Hermanos - Tambora (Intro).mp3',
        genre: 'Merengue', audio_format: 'MP3', bytes: 5000 },
      { folder_id: folder.id, catalog_visible: true, source_relative_path: 'Bachata/2026/Luna.flac',
        shared_subpath: 'Bachata/2026', local_modified_at_ms: 2000, file_name: 'Luna.flac',
        genre: 'Bachata', audio_format: 'FLAC', bytes: 9000 },
      { folder_id: folder.id, catalog_visible: true, source_relative_path: 'top.wav',
        shared_subpath: '', local_modified_at_ms: 3000, file_name: 'top.wav', genre: null, audio_format: 'WAV', bytes: 10 },
    ],
    p_revision: 111,
  }));
});
after(async () => { await c?.close(); });

const refusedAs = async (promise, pattern = /cuenta no activa|permission denied|not authenticated/i) => {
  const { error } = await promise;
  assert.ok(error, 'the call should have been refused');
  assert.match(error.message, pattern);
  return error;
};

describe('library publishing', () => {
  test('publish_inventory_batch answers the published rows and reads titles from file names', async () => {
    assert.equal(tracks.length, 3);
    const row = tracks.find((t) => t.source_relative_path.endsWith('Tambora (Intro).mp3'));
    assert.deepEqual(Object.keys(row).sort(),
      ['bytes', 'catalog_state', 'folder_id', 'genre', 'id', 'local_modified_at_ms', 'source_relative_path']);
    assert.equal(row.catalog_state, 'cataloged');
    const stored = await ok(sender.client.from('tracks').select('title, artist, version, metadata_origin, owner_id')
      .eq('id', row.id).single());
    assert.deepEqual(stored, { title: 'Tambora', artist: 'Los Hermanos', version: 'Intro',
      metadata_origin: 'filename', owner_id: sender.id });
    // Publishing the same file again updates the row instead of adding one.
    const again = await ok(sender.client.rpc('publish_inventory_batch', { items: [{
      folder_id: folder.id, catalog_visible: true, source_relative_path: 'top.wav', shared_subpath: '',
      local_modified_at_ms: 3000, file_name: 'top.wav', genre: null, audio_format: 'WAV', bytes: 10 }], p_revision: 112 }));
    assert.equal(again[0].id, tracks.find((t) => t.source_relative_path === 'top.wav').id);
  });

  test('publishing is refused for pending and suspended members and for folders of others', async () => {
    const items = [{ folder_id: folder.id, catalog_visible: true, source_relative_path: 'x.mp3', shared_subpath: '',
      local_modified_at_ms: 1, file_name: 'x.mp3', genre: null, audio_format: 'MP3', bytes: 1 }];
    await refusedAs(pending.client.rpc('publish_inventory_batch', { items, p_revision: 1 }), /cuenta no activa/i);
    await refusedAs(suspended.client.rpc('publish_inventory_batch', { items, p_revision: 1 }), /cuenta no activa/i);
    await refusedAs(receiver.client.rpc('publish_inventory_batch', { items, p_revision: 1 }), /carpeta no autorizada/i);
    await refusedAs(sender.client.rpc('publish_inventory_batch', { items: [{ ...items[0],
      source_relative_path: '../../etc/passwd' }], p_revision: 1 }), /no válido/i);
  });

  test('update_folder_index_stats keeps the newest run and refuses other folders', async () => {
    await ok(sender.client.rpc('update_folder_index_stats', { target_folder: folder.id, p_discovered: 3,
      p_indexed: 3, p_ready: 1, p_state: 'ready', p_revision: 500 }));
    await ok(sender.client.rpc('update_folder_index_stats', { target_folder: folder.id, p_discovered: 1,
      p_indexed: 0, p_ready: 0, p_state: 'scanning', p_revision: 400 }));
    const row = await ok(sender.client.from('music_folders').select('indexing_state, reported_file_count')
      .eq('id', folder.id).single());
    assert.deepEqual(row, { indexing_state: 'ready', reported_file_count: 3 });
    await refusedAs(receiver.client.rpc('update_folder_index_stats', { target_folder: folder.id, p_discovered: 0,
      p_indexed: 0, p_ready: 0, p_state: 'ready', p_revision: 900 }), /carpeta no autorizada/i);
  });

  test('enrich_catalog_metadata_batch changes only the caller\'s tracks and always leaves "filename"', async () => {
    const id = tracks.find((t) => t.source_relative_path === 'Bachata/2026/Luna.flac').id;
    const item = { track_id: id, local_modified_at_ms: 2000, title: 'Luna Llena', artist: 'Ana', album: null,
      version: null, genre: '', bpm: 126.5, musical_key: '8A', release_year: 2026, metadata_comment: null,
      metadata_origin: 'embedded:vorbis' };
    await refusedAs(pending.client.rpc('enrich_catalog_metadata_batch', { items: [item] }), /cuenta no activa/i);
    await ok(receiver.client.rpc('enrich_catalog_metadata_batch', { items: [item] }));
    let row = await ok(sender.client.from('tracks').select('title, metadata_origin').eq('id', id).single());
    assert.deepEqual(row, { title: 'Luna', metadata_origin: 'filename' });
    await ok(sender.client.rpc('enrich_catalog_metadata_batch', { items: [item] }));
    row = await ok(sender.client.from('tracks').select('title, artist, genre, bpm, metadata_origin').eq('id', id).single());
    assert.deepEqual(row, { title: 'Luna Llena', artist: 'Ana', genre: 'Bachata', bpm: 126.5, metadata_origin: 'embedded:vorbis' });
  });
});

describe('search and browsing', () => {
  test('search_tracks_cursor_page finds by words, filters and pages with a cursor', async () => {
    const page = await ok(receiver.client.rpc('search_tracks_cursor_page', { p_query: 'tambora', p_genre: null,
      p_owner_ids: [], p_edit_type: null, p_media_format: null, p_folder_year: null, p_cursor_relevance: null,
      p_cursor_created_at: null, p_cursor_id: null, p_limit: 100 }));
    assert.equal(page.items.length, 1);
    assert.equal(page.has_more, false);
    assert.equal(page.next_cursor, null);
    assert.equal(typeof page.items[0].relevance, 'number');

    const byOwner = await ok(receiver.client.rpc('search_tracks_cursor_page', { p_query: 'emisor', p_genre: null,
      p_owner_ids: [sender.id], p_edit_type: null, p_media_format: null, p_folder_year: null,
      p_cursor_relevance: null, p_cursor_created_at: null, p_cursor_id: null, p_limit: 2 }));
    assert.equal(byOwner.items.length, 2);
    assert.equal(byOwner.has_more, true);
    const next = await ok(receiver.client.rpc('search_tracks_cursor_page', { p_query: 'emisor', p_genre: null,
      p_owner_ids: [sender.id], p_edit_type: null, p_media_format: null, p_folder_year: null,
      p_cursor_relevance: byOwner.next_cursor.relevance, p_cursor_created_at: byOwner.next_cursor.created_at,
      p_cursor_id: byOwner.next_cursor.id, p_limit: 2 }));
    assert.equal(next.items.length, 1);
    const ids = new Set([...byOwner.items, ...next.items].map((t) => t.id));
    assert.equal(ids.size, 3);

    const filters = [
      [{ p_edit_type: 'Intro' }, 1], [{ p_media_format: 'FLAC' }, 1], [{ p_folder_year: '2026' }, 1],
      [{ p_genre: 'Merengue' }, 1], [{ p_genre: 'Salsa' }, 0],
    ];
    for (const [filter, expected] of filters) {
      const r = await ok(receiver.client.rpc('search_tracks_cursor_page', { p_query: 'emisor', p_genre: null,
        p_owner_ids: [sender.id], p_edit_type: null, p_media_format: null, p_folder_year: null,
        p_cursor_relevance: null, p_cursor_created_at: null, p_cursor_id: null, p_limit: 100, ...filter }));
      assert.equal(r.items.length, expected, JSON.stringify(filter));
    }
    await refusedAs(pending.client.rpc('search_tracks_cursor_page', { p_query: 'tambora', p_genre: null,
      p_owner_ids: [], p_edit_type: null, p_media_format: null, p_folder_year: null, p_cursor_relevance: null,
      p_cursor_created_at: null, p_cursor_id: null, p_limit: 100 }), /cuenta no activa/i);
  });

  test('get_available_track_count counts the visible catalog', async () => {
    assert.equal(await ok(receiver.client.rpc('get_available_track_count', { p_genre: null })), 3);
    assert.equal(await ok(receiver.client.rpc('get_available_track_count', { p_genre: 'Bachata' })), 1);
    await refusedAs(pending.client.rpc('get_available_track_count', { p_genre: null }));

    // Another member's rows count while they are shared and the member is
    // active: not a hidden row, not one marked unavailable, and none once the
    // member is suspended.
    const other = await c.member('DJ Conteo');
    const shelf = await ok(other.client.from('music_folders').upsert({ owner_id: other.id, local_path: '/music/conteo',
      display_name: 'conteo', authorization_confirmed_at: new Date().toISOString(), enabled: true },
    { onConflict: 'owner_id,local_path' }).select().single());
    const item = (name, visible) => ({ folder_id: shelf.id, catalog_visible: visible, source_relative_path: name,
      shared_subpath: '', local_modified_at_ms: 1, file_name: name, genre: 'Bachata', audio_format: 'MP3', bytes: 1 });
    const published = await ok(other.client.rpc('publish_inventory_batch', {
      items: [item('uno.mp3', true), item('dos.mp3', true), item('oculto.mp3', false)], p_revision: 1 }));
    const counts = async () => [await ok(receiver.client.rpc('get_available_track_count', { p_genre: null })),
      await ok(receiver.client.rpc('get_available_track_count', { p_genre: 'Bachata' }))];
    assert.deepEqual(await counts(), [5, 3]);
    const dos = published.find((row) => row.source_relative_path === 'dos.mp3');
    await ok(other.client.from('tracks').update({ available: false }).eq('id', dos.id));
    assert.deepEqual(await counts(), [4, 2]);
    await ok(c.owner.client.rpc('review_profile',
      { target_user: other.id, new_status: 'suspended', new_role: 'dj', note: 'prueba' }));
    assert.deepEqual(await counts(), [3, 1]);
  });

  test('the shared-folder procedures walk a member\'s folder level by level', async () => {
    const roots = await ok(receiver.client.rpc('get_shared_folder_roots_page',
      { target_user: sender.id, page_offset: 0, page_limit: 500 }));
    assert.deepEqual(roots, [{ folder_id: folder.id, folder_name: 'sets', file_count: 3 }]);
    const top = await ok(receiver.client.rpc('get_shared_directory_children_page',
      { target_folder: folder.id, target_parent: '', page_offset: 0, page_limit: 500 }));
    assert.deepEqual(top.map((r) => r.directory_path), ['Bachata', 'Merengue']);
    const deeper = await ok(receiver.client.rpc('get_shared_directory_children_page',
      { target_folder: folder.id, target_parent: 'Bachata', page_offset: 0, page_limit: 500 }));
    assert.deepEqual(deeper, [{ directory_path: 'Bachata/2026', directory_name: '2026' }]);
    const files = await ok(receiver.client.rpc('get_shared_directory_files',
      { target_folder: folder.id, target_directory: '', page_offset: 0, page_limit: 500 }));
    assert.equal(files.length, 1);
    assert.equal(files[0].file_name, 'top.wav');
    assert.equal(files[0].sender_id, sender.id);
    assert.equal(files[0].folder_name, 'sets');
    await refusedAs(pending.client.rpc('get_shared_folder_roots_page',
      { target_user: sender.id, page_offset: 0, page_limit: 500 }));
  });
});

describe('transfers', () => {
  test('enqueue_transfer creates one open request, publish_file_offer offers the file, the copy registers', async () => {
    const track = tracks.find((t) => t.source_relative_path === 'top.wav');
    const first = await ok(receiver.client.rpc('enqueue_transfer', { p_track_id: track.id, p_sender_id: sender.id }));
    const again = await ok(receiver.client.rpc('enqueue_transfer', { p_track_id: track.id, p_sender_id: sender.id }));
    const row = Array.isArray(first) ? first[0] : first;
    assert.equal(row.status, 'queued');
    assert.equal((Array.isArray(again) ? again[0] : again).id, row.id);
    await refusedAs(sender.client.rpc('enqueue_transfer', { p_track_id: track.id, p_sender_id: sender.id }),
      /propios/i);
    await refusedAs(pending.client.rpc('enqueue_transfer', { p_track_id: track.id, p_sender_id: sender.id }));

    await refusedAs(receiver.client.rpc('publish_file_offer', { target_track: track.id, p_endpoint_id: 'node-r',
      p_p2p_ticket: TICKET, p_blake3: BLAKE3 }), /no mapeado/i);
    await ok(sender.client.rpc('publish_file_offer', { target_track: track.id, p_endpoint_id: 'node-s',
      p_p2p_ticket: TICKET, p_blake3: BLAKE3 }));
    const offer = await ok(receiver.client.from('file_offers').select('*, tracks(*)')
      .eq('track_id', track.id).eq('owner_id', sender.id).eq('available', true).maybeSingle());
    assert.equal(offer.p2p_ticket, TICKET);
    assert.equal(offer.tracks.blake3, BLAKE3);
    assert.equal(offer.tracks.catalog_state, 'ready');

    const downloads = await ok(receiver.client.from('music_folders').upsert({
      owner_id: receiver.id, local_path: '/downloads', display_name: 'Descargas compartidas',
      authorization_confirmed_at: new Date().toISOString(), enabled: true,
    }, { onConflict: 'owner_id,local_path' }).select().single());
    const register = { target_transfer: row.id, target_folder: downloads.id, downloaded_name: 'top.wav',
      downloaded_bytes: 10, downloaded_blake3: BLAKE3 };
    await refusedAs(receiver.client.rpc('register_downloaded_track', register), /todavía no terminó/i);
    await ok(receiver.client.from('transfers').update({ status: 'completed', received_bytes: 10,
      completed_at: new Date().toISOString() }).eq('id', row.id));
    await refusedAs(receiver.client.rpc('register_downloaded_track', { ...register, downloaded_blake3: 'c'.repeat(52) }),
      /integridad/i);
    await refusedAs(sender.client.rpc('register_downloaded_track', register), /no encontrada/i);
    const newId = await ok(receiver.client.rpc('register_downloaded_track', register));
    const copy = await ok(receiver.client.from('tracks').select('owner_id, folder_id, blake3').eq('id', newId).single());
    assert.deepEqual(copy, { owner_id: receiver.id, folder_id: downloads.id, blake3: BLAKE3 });
  });

  test('republishing a changed file withdraws its offer; an unchanged file keeps its own', async () => {
    const item = (name, bytes) => ({ folder_id: folder.id, catalog_visible: true, source_relative_path: `offered/${name}`,
      shared_subpath: 'offered', local_modified_at_ms: 4000, file_name: name, genre: null, audio_format: 'MP3', bytes });
    const published = await ok(sender.client.rpc('publish_inventory_batch',
      { items: [item('same.mp3', 100), item('changed.mp3', 200)], p_revision: 120 }));
    for (const row of published) {
      await ok(sender.client.rpc('publish_file_offer', { target_track: row.id, p_endpoint_id: 'node-s',
        p_p2p_ticket: TICKET, p_blake3: BLAKE3 }));
    }
    await ok(sender.client.rpc('publish_inventory_batch',
      { items: [item('same.mp3', 100), item('changed.mp3', 201)], p_revision: 121 }));
    const offers = await ok(sender.client.from('file_offers').select('available, tracks(file_name, blake3, catalog_state)')
      .in('track_id', published.map((row) => row.id)).eq('owner_id', sender.id));
    assert.deepEqual(
      offers.map((o) => [o.tracks.file_name, o.available, o.tracks.blake3, o.tracks.catalog_state]).sort(),
      [['changed.mp3', false, null, 'cataloged'], ['same.mp3', true, BLAKE3, 'ready']]);
  });

  test('get_my_download_credit counts the base credits less completed and open downloads', async () => {
    const credit = await ok(receiver.client.rpc('get_my_download_credit'));
    const row = Array.isArray(credit) ? credit[0] : credit;
    assert.equal(row.unlimited, false);
    assert.equal(row.used_credits, 1);
    assert.equal(row.available_credits, 20 - row.used_credits - row.reserved_credits);
    const adminCredit = await ok(admin.client.rpc('get_my_download_credit'));
    assert.equal((Array.isArray(adminCredit) ? adminCredit[0] : adminCredit).unlimited, true);
    await refusedAs(pending.client.rpc('get_my_download_credit'));
  });
});

describe('presence, charts, releases, refresh orders', () => {
  test('heartbeat_dj_presence writes the caller\'s presence only when active', async () => {
    await ok(receiver.client.rpc('heartbeat_dj_presence', { p_endpoint_id: 'node-r' }));
    await refusedAs(suspended.client.rpc('heartbeat_dj_presence', { p_endpoint_id: 'node-x' }));
    const rows = await ok(sender.client.from('dj_presence').select('user_id, endpoint_id').eq('user_id', receiver.id));
    assert.deepEqual(rows, [{ user_id: receiver.id, endpoint_id: 'node-r' }]);
  });

  test('claim_chart_refresh grants one computer; only it replaces the charts', async () => {
    assert.equal(await ok(sender.client.rpc('claim_chart_refresh')), true);
    assert.equal(await ok(receiver.client.rpc('claim_chart_refresh')), false);
    const items = [{ genre: 'Merengue', rank: 1, title: 'Uno', artist: 'A', source_name: 'Apple Music DO',
      source_url: 'https://example.invalid/1', source_item_id: '1', image_url: null, published_at: 'not a date' }];
    await refusedAs(receiver.client.rpc('replace_chart_entries', { items }), /permission denied/i);
    await ok(sender.client.rpc('replace_chart_entries', { items }));
    const rows = await ok(receiver.client.from('chart_entries').select('title, rank, published_at'));
    assert.deepEqual(rows, [{ title: 'Uno', rank: 1, published_at: null }]);
    await refusedAs(pending.client.rpc('claim_chart_refresh'));
  });

  test('get_latest_app_release answers the newest release of the platform, also before sign-in', async () => {
    await ok(c.serviceClient.from('app_releases').insert([
      { platform: 'windows-x86_64', version: '0.2.9', download_url: 'https://x.invalid/a', sha256: '0'.repeat(64) },
      { platform: 'windows-x86_64', version: '0.2.10', download_url: 'https://x.invalid/b', sha256: '1'.repeat(64) },
      { platform: 'linux-x86_64', version: '9.0.0', download_url: 'https://x.invalid/c', sha256: '2'.repeat(64) },
    ]));
    const anonymous = c.newClient();
    const rows = await ok(anonymous.rpc('get_latest_app_release', { target_platform: 'windows-x86_64' }));
    assert.equal(rows.length, 1);
    assert.equal(rows[0].version, '0.2.10');
    assert.deepEqual(Object.keys(rows[0]).sort(), ['download_url', 'mandatory', 'notes', 'platform', 'sha256', 'version']);
  });

  test('catalog refresh orders go from an administrator to the member and back', async () => {
    await refusedAs(sender.client.rpc('admin_request_catalog_refresh', { target_user: receiver.id }));
    assert.equal(await ok(admin.client.rpc('admin_request_catalog_refresh', { target_user: receiver.id })), 1);
    const claimed = await ok(receiver.client.rpc('claim_catalog_refresh_requests'));
    assert.equal(claimed.length, 1);
    assert.deepEqual(await ok(receiver.client.rpc('claim_catalog_refresh_requests')), []);
    await refusedAs(sender.client.rpc('complete_catalog_refresh_request',
      { p_request_id: claimed[0].request_id, p_changed_files: 1, p_failure_message: null }), /no encontrada/i);
    await ok(receiver.client.rpc('complete_catalog_refresh_request',
      { p_request_id: claimed[0].request_id, p_changed_files: 7, p_failure_message: null }));
    const listed = await ok(admin.client.rpc('admin_list_catalog_refresh_requests', { page_limit: 100 }));
    assert.equal(listed[0].status, 'completed');
    assert.equal(listed[0].changed_files, 7);
    assert.equal(listed[0].artist_name, 'DJ Receptor');
    const everyone = await ok(c.owner.client.rpc('admin_request_catalog_refresh', { target_user: null }));
    assert.ok(everyone >= 5);
    await refusedAs(moderator.client.rpc('admin_list_catalog_refresh_requests', { page_limit: 100 }));
  });
});

describe('rooms, messages and profile', () => {
  test('create_chat_group: public for members, private for moderators and administrators', async () => {
    const room = await ok(sender.client.rpc('create_chat_group', { group_name: 'Sala Uno', group_visibility: 'public' }));
    assert.match(room, /^[0-9a-f-]{36}$/);
    await refusedAs(sender.client.rpc('create_chat_group', { group_name: 'Privada', group_visibility: 'private' }),
      /permission denied/i);
    await ok(moderator.client.rpc('create_chat_group', { group_name: 'Privada', group_visibility: 'private' }));
    await refusedAs(pending.client.rpc('create_chat_group', { group_name: 'Nope', group_visibility: 'public' }));
    // Every active member is in a public room.
    const members = await ok(receiver.client.from('group_members').select('user_id').eq('group_id', room));
    assert.ok(members.some((m) => m.user_id === receiver.id));
  });

  test('moderate_message: moderators of the room and administrators withdraw with a reason', async () => {
    const room = (await ok(receiver.client.from('groups').select('id').eq('name', 'Comunidad Selvras').single())).id;
    const message = await ok(receiver.client.from('messages')
      .insert({ group_id: room, sender_id: receiver.id, body: 'hola' }).select().single());
    await refusedAs(sender.client.rpc('moderate_message', { target_message: message.id, reason: 'spam' }),
      /permission denied/i);
    await refusedAs(admin.client.rpc('moderate_message', { target_message: message.id, reason: '   ' }), /motivo/i);
    await ok(admin.client.rpc('moderate_message', { target_message: message.id, reason: 'spam' }));
    const visible = await ok(sender.client.from('messages').select('id').eq('id', message.id));
    assert.deepEqual(visible, []);
  });

  test('open_direct_conversation gives both members the same conversation', async () => {
    const a = await ok(sender.client.rpc('open_direct_conversation', { target_user: receiver.id }));
    const b = await ok(receiver.client.rpc('open_direct_conversation', { target_user: sender.id }));
    assert.equal(a, b);
    await refusedAs(sender.client.rpc('open_direct_conversation', { target_user: pending.id }), /no está disponible/i);
    await refusedAs(pending.client.rpc('open_direct_conversation', { target_user: sender.id }));
  });

  test('update_my_profile checks its fields', async () => {
    const photo = `${c.backend.url}/storage/v1/object/sign/profile-photos/${sender.id}/profile-1.png?token=x`;
    await ok(sender.client.rpc('update_my_profile', { new_artist_name: ' DJ Emisor Dos ', new_photo_url: photo,
      new_bio: 'Merengue de calle', new_city: '', new_country: 'RD', new_professional_link: 'https://dj.example' }));
    const row = await ok(sender.client.from('profiles').select('artist_name, photo_url, city, country')
      .eq('id', sender.id).single());
    assert.deepEqual(row, { artist_name: 'DJ Emisor Dos', photo_url: photo, city: null, country: 'RD' });
    const bad = [
      { new_photo_url: `https://tracker.example/pixel.png` },
      { new_photo_url: photo.replace(sender.id, receiver.id) },
      { new_professional_link: 'javascript:alert(1)' },
      { new_artist_name: 'x' },
    ];
    for (const change of bad) {
      await refusedAs(sender.client.rpc('update_my_profile', { new_artist_name: 'DJ Emisor', new_photo_url: null,
        new_bio: null, new_city: null, new_country: null, new_professional_link: null, ...change }), /.+/);
    }
    await refusedAs(pending.client.rpc('update_my_profile', { new_artist_name: 'DJ P', new_photo_url: null,
      new_bio: null, new_city: null, new_country: null, new_professional_link: null }));
  });
});

describe('administration', () => {
  test('the admin lists answer administrators only', async () => {
    const calls = [
      ['admin_list_profiles', {}], ['admin_list_music_folders', {}], ['admin_list_chat_groups', {}],
      ['admin_list_activity', { page_offset: 0, page_limit: 200 }],
      ['admin_list_catalog_refresh_requests', { page_limit: 100 }],
    ];
    for (const [name, args] of calls) {
      await ok(admin.client.rpc(name, args));
      await ok(c.owner.client.rpc(name, args));
      await refusedAs(moderator.client.rpc(name, args), /permission denied/i);
      await refusedAs(sender.client.rpc(name, args), /permission denied/i);
    }
    const profiles = await ok(admin.client.rpc('admin_list_profiles'));
    assert.equal(profiles[0].role, 'owner');
    assert.equal(profiles.find((p) => p.id === sender.id).email, sender.email);
    const folders = await ok(admin.client.rpc('admin_list_music_folders'));
    assert.deepEqual(Object.keys(folders[0]).sort(),
      ['artist_name', 'browser_visible', 'enabled', 'file_count', 'folder_id', 'folder_name', 'owner_id']);
    const activity = await ok(admin.client.rpc('admin_list_activity', { page_offset: 0, page_limit: 200 }));
    assert.ok(activity.length > 0);
    assert.deepEqual(Object.keys(activity[0]).sort(), ['activity_id', 'actor_name', 'actor_role', 'created_at', 'summary']);
  });

  test('review_profile and admin_set_profile_role protect the owner and the administrators', async () => {
    const target = await c.member('DJ Nuevo', { approve: false });
    await refusedAs(moderator.client.rpc('review_profile',
      { target_user: target.id, new_status: 'active', new_role: 'dj', note: 'x' }), /permission denied/i);
    await ok(admin.client.rpc('review_profile', { target_user: target.id, new_status: 'active', new_role: 'dj', note: 'ok' }));
    await ok(admin.client.rpc('admin_set_profile_role', { target_user: target.id, new_role: 'moderator', reason: 'ayuda' }));
    const refusals = [
      [admin, 'admin_set_profile_role', { target_user: c.owner.id, new_role: 'dj', reason: 'x' }, /protegida/i],
      [admin, 'review_profile', { target_user: c.owner.id, new_status: 'suspended', new_role: 'owner', note: 'x' }, /protegida/i],
      [admin, 'admin_set_profile_role', { target_user: target.id, new_role: 'admin', reason: 'x' }, /protegido/i],
      [admin, 'admin_set_profile_role', { target_user: admin.id, new_role: 'dj', reason: 'x' }, /propia/i],
      [c.owner, 'admin_set_profile_role', { target_user: target.id, new_role: 'owner', reason: 'x' }, /rol no válido/i],
      [c.owner, 'admin_set_profile_role', { target_user: target.id, new_role: 'admin', reason: ' ' }, /motivo/i],
    ];
    for (const [who, name, args, pattern] of refusals) await refusedAs(who.client.rpc(name, args), pattern);
    await ok(c.owner.client.rpc('admin_set_profile_role', { target_user: target.id, new_role: 'admin', reason: 'confianza' }));
    const row = await ok(c.owner.client.from('profiles').select('role, status').eq('id', target.id).single());
    assert.deepEqual(row, { role: 'admin', status: 'active' });
  });

  test('folder visibility and removal belong to the protected owner', async () => {
    await refusedAs(admin.client.rpc('set_folder_browser_visibility', { target_folder: folder.id, is_visible: false }),
      /permission denied/i);
    await ok(c.owner.client.rpc('set_folder_browser_visibility', { target_folder: folder.id, is_visible: false }));
    assert.deepEqual(await ok(receiver.client.rpc('get_shared_folder_roots_page',
      { target_user: sender.id, page_offset: 0, page_limit: 500 })), []);
    // Hidden from the browser, still in search.
    assert.equal(await ok(receiver.client.rpc('get_available_track_count', { p_genre: null })) >= 3, true);

    const spare = await ok(sender.client.from('music_folders').upsert({ owner_id: sender.id, local_path: '/music/old',
      display_name: 'old', authorization_confirmed_at: new Date().toISOString(), enabled: true },
    { onConflict: 'owner_id,local_path' }).select().single());
    await ok(sender.client.rpc('publish_inventory_batch', { items: [{ folder_id: spare.id, catalog_visible: true,
      source_relative_path: 'a.mp3', shared_subpath: '', local_modified_at_ms: 1, file_name: 'a.mp3', genre: null,
      audio_format: 'MP3', bytes: 1 }], p_revision: 1 }));
    await refusedAs(admin.client.rpc('admin_remove_music_folder', { target_folder: spare.id }), /permission denied/i);
    const removed = await ok(c.owner.client.rpc('admin_remove_music_folder', { target_folder: spare.id }));
    assert.deepEqual(removed, { removed: true, deleted_tracks: 1, deleted_offers: 0, deleted_transfers: 0 });
  });

  test('admin_delete_chat_group answers what it removed', async () => {
    const room = await ok(sender.client.rpc('create_chat_group', { group_name: 'Sala Efímera', group_visibility: 'public' }));
    await ok(sender.client.from('messages').insert({ group_id: room, sender_id: sender.id, body: 'uno' }));
    await refusedAs(moderator.client.rpc('admin_delete_chat_group', { target_group: room }), /permission denied/i);
    const result = await ok(admin.client.rpc('admin_delete_chat_group', { target_group: room }));
    assert.equal(result.deleted_messages, 1);
    assert.ok(result.deleted_members >= 5);
  });
});
