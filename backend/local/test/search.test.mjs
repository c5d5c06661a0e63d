// search_tracks_cursor_page over a catalog larger than the window it reads
// at a time: paging through every result gives exactly the catalog's
// matching rows, once each, in relevance and date order, whichever way each
// page was found (in the window, window after window, or through an index).

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ok, openCommunity } from './support.mjs';

let community;
let dj;
let other;
let reader;
let catalog;

const BATCH = 2000;
const BATCHES = 3;

// The catalog: three batches (three dates) of DJ Bravo's files and a few of
// DJ Otro's. "ritmo" is in every second file; "rara nota" is together in a
// few old files, apart in a few others, and one file is titled exactly that.
function fileName(i) {
  let name = `pista ${i}`;
  if (i % 2 === 0) name += ' ritmo';
  if (i % 997 === 5) name += ' rara nota';
  if (i % 1499 === 7) name += ' nota y rara';
  return i === 123 ? 'rara nota.mp3' : `${name}.mp3`;
}

async function publish(member, folderPath, count, name) {
  const folder = await ok(member.client.from('music_folders').insert({
    owner_id: member.id, local_path: folderPath, display_name: 'sets', enabled: true,
  }).select().single());
  for (let from = 0; from < count; from += BATCH) {
    const items = Array.from({ length: Math.min(BATCH, count - from) }, (_, k) => {
      const file = name(from + k);
      return { folder_id: folder.id, catalog_visible: true, source_relative_path: `sets/${file}`, shared_subpath: 'sets',
        local_modified_at_ms: from + k, file_name: file, genre: null, audio_format: 'MP3', bytes: 1000 };
    });
    await ok(member.client.rpc('publish_inventory_batch', { items, p_revision: 1 }));
  }
}

async function readCatalog(client) {
  const rows = [];
  for (let from = 0; ; from += 1000) {
    const page = await ok(client.from('tracks').select('id, owner_id, title, search_text, created_at')
      .order('id').range(from, from + 999));
    rows.push(...page);
    if (page.length < 1000) return rows;
  }
}

// What the procedure promises, computed here from the stored rows.
function expected(query, owners) {
  const text = query.trim().toLowerCase();
  const words = text.split(/\s+/).filter(Boolean);
  return catalog
    .filter((t) => words.every((w) => t.search_text.includes(w)) || owners.includes(t.owner_id))
    .map((t) => {
      const base = text !== '' && (t.title ?? '').toLowerCase() === text ? 4 : text !== '' && t.search_text.includes(text) ? 3 : 1;
      return { ...t, relevance: base + (owners.includes(t.owner_id) ? 1 : 0) };
    })
    .sort((a, b) => b.relevance - a.relevance || (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0)
      || (a.id < b.id ? 1 : a.id > b.id ? -1 : 0))
    .map((t) => `${t.relevance} ${t.id}`);
}

async function pageThrough(query, owners, limit) {
  const seen = [];
  let cursor = null;
  for (let pages = 0; pages < 1000; pages += 1) {
    const page = await ok(reader.client.rpc('search_tracks_cursor_page', { p_query: query, p_genre: null,
      p_owner_ids: owners, p_edit_type: null, p_media_format: null, p_folder_year: null,
      p_cursor_relevance: cursor?.relevance ?? null, p_cursor_created_at: cursor?.created_at ?? null,
      p_cursor_id: cursor?.id ?? null, p_limit: limit }));
    seen.push(...page.items.map((t) => `${t.relevance} ${t.id}`));
    assert.equal(page.has_more, page.next_cursor !== null);
    if (!page.has_more) return seen;
    assert.equal(page.items.length, limit);
    cursor = page.next_cursor;
  }
  throw new Error('too many pages');
}

before(async () => {
  community = await openCommunity();
  dj = await community.member('DJ Bravo');
  other = await community.member('DJ Otro');
  reader = await community.member('DJ Lector');
  await publish(dj, '/music/bravo', BATCH * BATCHES, fileName);
  await publish(other, '/music/otro', 40, (i) => (i === 3 ? 'rara nota extendida.mp3' : `otro tema ${i}.mp3`));
  catalog = await readCatalog(community.serviceClient);
  assert.equal(catalog.length, BATCH * BATCHES + 40);
});

after(async () => {
  await community?.close();
});

describe('search over more rows than one window', () => {
  const cases = [
    ['a common word, in date order', 'ritmo', [], 100],
    ['rare words, together, apart and as a title', 'rara nota', [], 3],
    ['rare words and a DJ whose files all count', 'rara nota', () => [other.id], 4],
    ['a word in no file', 'inexistente', [], 100],
    ['a word of two letters', 'y', [], 200],
  ];
  for (const [name, query, owners, limit] of cases) {
    test(name, async () => {
      const ids = typeof owners === 'function' ? owners() : owners;
      const want = expected(query, ids);
      const got = await pageThrough(query, ids, limit);
      assert.equal(got.length, want.length);
      assert.deepEqual(got, want);
    });
  }
});
