// The local backend's gateway beside PostgreSQL alone: publishing a library
// with publish_inventory_batch and paging through searches with
// search_tracks_cursor_page, once over HTTP through the gateway and once as
// the same statements sent straight to PostgreSQL (psql for the batches,
// pgbench for the searches), in the same run on the same database.
//
//   scripts/bench backend_bench [--tracks N] [--batch N] [--searches N]
//
// Last line: the gateway's overhead ratio (gateway time / PostgreSQL time).

import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const backendLocal = path.resolve(here, '../backend/local');
const requireLocal = createRequire(path.join(backendLocal, 'package.json'));
const { startBackend } = await import(path.join(backendLocal, 'testing.mjs'));

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  if (process.argv.includes('--help')) {
    console.log('usage: backend_bench [--tracks N] [--batch N] [--searches N]');
    process.exit(0);
  }
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
}
const TRACKS = option('tracks', 100000);
const BATCH = option('batch', 500);
const SEARCHES = option('searches', 1000);
const PAGE = 100;
const WORDS = ['merengue', 'bachata', 'salsa', 'dembow', 'house', 'tipico', 'guaracha', 'reggaeton', 'intro', 'extended'];

execFileSync(path.join(backendLocal, 'install-packages'), { stdio: 'inherit' });
const pgBin = '/usr/lib/postgresql/15/bin';
for (const tool of ['psql', 'pgbench']) {
  if (!fs.existsSync(path.join(pgBin, tool))) throw new Error(`${tool} not found in ${pgBin}: install postgresql-client-15`);
}

const backend = await startBackend();
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'backend-bench-'));
const asPostgresUser = typeof process.getuid === 'function' && process.getuid() === 0;
if (asPostgresUser) fs.chmodSync(work, 0o755);

try {
  const headers = { apikey: backend.publishableKey, 'content-type': 'application/json' };
  const post = async (route, body, token) => {
    const res = await fetch(`${backend.url}${route}`, {
      method: 'POST',
      headers: token ? { ...headers, authorization: `Bearer ${token}` } : headers,
      body: JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${route}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };

  // One approved DJ with two folders: one published through the gateway, one
  // through PostgreSQL directly, so both do the same inserts.
  await backend.createOwner({ email: 'owner@bench.test', password: 'owner-pass-1' });
  const owner = await post('/auth/v1/token?grant_type=password', { email: 'owner@bench.test', password: 'owner-pass-1' });
  const dj = await post('/auth/v1/signup', { email: 'dj@bench.test', password: 'bench-pass-1', data: { artist_name: 'DJ Bench' } });
  await post('/rest/v1/rpc/review_profile', { target_user: dj.user.id, new_status: 'active', new_role: 'dj', note: 'bench' },
    owner.access_token);
  const token = dj.access_token;
  const folders = [];
  for (const name of ['gateway', 'postgres']) {
    const res = await fetch(`${backend.url}/rest/v1/music_folders?select=id`, {
      method: 'POST',
      headers: { ...headers, authorization: `Bearer ${token}`, prefer: 'return=representation',
        accept: 'application/vnd.pgrst.object+json' },
      body: JSON.stringify({ owner_id: dj.user.id, local_path: `/bench/${name}`, display_name: name, enabled: true }),
    });
    folders.push((await res.json()).id);
  }
  const claims = JSON.stringify({ sub: dj.user.id, role: 'authenticated', aud: 'authenticated' });

  const itemsFor = (folder, from, count) => Array.from({ length: count }, (_, k) => {
    const i = from + k;
    const word = WORDS[i % WORDS.length];
    const name = `Artista ${i % 997} - ${word} tema ${i} (${i % 3 ? 'Intro' : 'Extended'}).mp3`;
    return { folder_id: folder, catalog_visible: true, source_relative_path: `${word}/${i % 50}/${name}`,
      shared_subpath: `${word}/${i % 50}`, local_modified_at_ms: i, file_name: name, genre: null,
      audio_format: 'MP3', bytes: 1000 + i };
  });

  const psql = (args, input) => {
    const command = asPostgresUser ? 'runuser' : path.join(pgBin, 'psql');
    const argv = [...(asPostgresUser ? ['-u', 'postgres', '--', path.join(pgBin, 'psql')] : []),
      '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', backend.pgSocketDir, '-p', String(backend.pgPort), '-U', 'postgres',
      '-d', 'postgres', ...args];
    const r = spawnSync(command, argv, { input, encoding: 'utf8', maxBuffer: 1 << 28 });
    if (r.status !== 0) throw new Error(`psql failed: ${r.stderr}`);
    return r.stdout;
  };
  const literal = (text) => `'${text.replace(/'/g, "''")}'`;

  // Publishing, in four rounds gateway, PostgreSQL, PostgreSQL, gateway, so
  // neither side always meets the smaller table.
  const batches = Math.ceil(TRACKS / BATCH);
  const rounds = [0, 1, 1, 0];
  const perRound = Math.ceil(batches / 2);
  const next = [0, 0];
  const publishTime = [0, 0];
  for (const side of rounds) {
    const first = next[side];
    const last = Math.min(first + perRound, batches);
    next[side] = last;
    if (side === 0) {
      const started = process.hrtime.bigint();
      for (let b = first; b < last; b++) {
        const count = Math.min(BATCH, TRACKS - b * BATCH);
        await post('/rest/v1/rpc/publish_inventory_batch',
          { items: itemsFor(folders[0], b * BATCH, count), p_revision: 1 }, token);
      }
      publishTime[0] += Number(process.hrtime.bigint() - started) / 1e9;
    } else {
      const file = path.join(work, `publish-${first}.sql`);
      const out = fs.createWriteStream(file);
      for (let b = first; b < last; b++) {
        const count = Math.min(BATCH, TRACKS - b * BATCH);
        out.write(`begin; set local role authenticated;\nselect set_config('request.jwt.claims', ${literal(claims)}, true);\n`
          + `select count(*) from public.publish_inventory_batch(${literal(JSON.stringify(itemsFor(folders[1], b * BATCH, count)))}::jsonb, 1);\ncommit;\n`);
      }
      await new Promise((resolve) => out.end(resolve));
      fs.chmodSync(file, 0o644);
      const started = process.hrtime.bigint();
      psql(['-o', '/dev/null', '-f', file]);
      publishTime[1] += Number(process.hrtime.bigint() - started) / 1e9;
    }
  }

  // Searches: the same query sequence through both. Half are first pages,
  // half the page after, from the cursor the first page answered.
  const queries = Array.from({ length: SEARCHES }, (_, i) => `${WORDS[i % WORDS.length]} ${i % 7}`);
  const searchArgs = (query) => ({ p_query: query, p_genre: null, p_owner_ids: [], p_edit_type: null,
    p_media_format: null, p_folder_year: null, p_cursor_relevance: null, p_cursor_created_at: null, p_cursor_id: null,
    p_limit: PAGE });
  const cursors = [];
  let found = 0;
  const started = process.hrtime.bigint();
  for (let i = 0; i < SEARCHES; i++) {
    const previous = i % 2 === 1 ? cursors[i - 1] : null;
    const args = previous
      ? { ...searchArgs(queries[i - 1]), p_cursor_relevance: previous.relevance,
        p_cursor_created_at: previous.created_at, p_cursor_id: previous.id }
      : searchArgs(queries[i]);
    const page = await post('/rest/v1/rpc/search_tracks_cursor_page', args, token);
    cursors.push(page.next_cursor);
    found += page.items.length;
  }
  const searchGateway = Number(process.hrtime.bigint() - started) / 1e9;

  // pgbench replays the same calls from a script per call, one client.
  const scripts = [];
  for (let i = 0; i < SEARCHES; i++) {
    const previous = i % 2 === 1 ? cursors[i - 1] : null;
    const query = previous ? queries[i - 1] : queries[i];
    const cursor = previous
      ? `${previous.relevance}, ${literal(previous.created_at)}::timestamptz, ${literal(previous.id)}::uuid`
      : 'null, null, null';
    scripts.push(`begin;\nset local role authenticated;\nselect set_config('request.jwt.claims', ${literal(claims)}, true);\n`
      + `select public.search_tracks_cursor_page(${literal(query)}, null, '{}'::uuid[], null, null, null, ${cursor}, ${PAGE});\n`
      + 'commit;\n');
  }
  const scriptFile = path.join(work, 'searches.sql');
  fs.writeFileSync(scriptFile, scripts.join(''));
  fs.chmodSync(scriptFile, 0o644);
  // One pgbench transaction runs the whole sequence of calls once.
  const pgbenchArgs = ['-n', '-c', '1', '-t', '1', '-M', 'simple', '-f', scriptFile, '-h', backend.pgSocketDir,
    '-p', String(backend.pgPort), '-U', 'postgres', 'postgres'];
  const command = asPostgresUser ? 'runuser' : path.join(pgBin, 'pgbench');
  const argv = asPostgresUser ? ['-u', 'postgres', '--', path.join(pgBin, 'pgbench'), ...pgbenchArgs] : pgbenchArgs;
  const pgStarted = process.hrtime.bigint();
  const r = spawnSync(command, argv, { encoding: 'utf8' });
  const searchPostgres = Number(process.hrtime.bigint() - pgStarted) / 1e9;
  if (r.status !== 0) throw new Error(`pgbench failed: ${r.stderr}`);

  const count = psql(['-t', '-A', '-c', 'select count(*) from public.tracks']).trim();
  const row = (name, g, p) => `${name.padEnd(38)} ${g.toFixed(3).padStart(12)} ${p.toFixed(3).padStart(15)} ${(g / p).toFixed(2).padStart(9)}`;
  const totalGateway = publishTime[0] + searchGateway;
  const totalPostgres = publishTime[1] + searchPostgres;
  console.log(`backend_bench: ${TRACKS} tracks per side in batches of ${BATCH}, ${SEARCHES} paged searches `
    + `(${count} tracks stored, ${found} rows found per side); ${os.cpus().length} cores, machine shared with other work`);
  console.log(`${'operation'.padEnd(38)} ${'gateway (s)'.padStart(12)} ${'PostgreSQL (s)'.padStart(15)} ${'ratio'.padStart(9)}`);
  console.log(row(`publish_inventory_batch x${batches}`, publishTime[0], publishTime[1]));
  console.log(row(`search_tracks_cursor_page x${SEARCHES}`, searchGateway, searchPostgres));
  console.log(row('total', totalGateway, totalPostgres));
  console.log(`gateway overhead ratio: ${(totalGateway / totalPostgres).toFixed(3)}`);
} finally {
  await backend.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
