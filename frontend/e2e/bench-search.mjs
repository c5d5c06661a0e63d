// The search benchmark's browser half: a community catalog of N tracks
// (1,000,000 by default) by 20 DJs is stored in a private local backend; a
// DJ signs in, and searches run through the search page, first page and the
// pages after it as the result list scrolls, timed in the page from the
// action to the rows on screen. Beside them, the same procedure calls with
// the same arguments (the page's own requests) through psql on the backend's
// socket, in the same run. Prints one JSON line. Runs inside a network
// namespace of its own, like the browser tests (frontend_bench starts it).
import { execFileSync } from 'node:child_process';

import { launchBrowser, openApp, startBackend, startHost } from './harness.mjs';

const TRACKS = Number(process.env.SELVRAS_BENCH_TRACKS || 1_000_000);
const PAGES = Number(process.env.SELVRAS_BENCH_PAGES || 4);
const RUNS = Number(process.env.SELVRAS_BENCH_RUNS || 3);
const DJS = 20;
const PASSWORD = 'bench pass phrase';
const QUERIES = [
  { label: 'one genre word', query: 'bachata' },
  { label: 'two title words', query: 'luz madrugada' },
  { label: 'artist, number and version', query: 'artista 42 intro' },
];

const backend = await startBackend();
const host = await startHost('bench');
const browser = await launchBrowser();
const psql = (sql, extra = []) =>
  execFileSync(
    'psql',
    ['-X', '-h', backend.pgSocketDir ?? `${backend.dir}/pg/run`, '-p', String(backend.pgPort ?? 5432), '-U', 'postgres', '-d', 'postgres', '-v', 'ON_ERROR_STOP=1', ...extra],
    { input: sql, encoding: 'utf8', maxBuffer: 1 << 28 },
  );
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

try {
  const owner = await backend.createOwner({ email: 'bench@selvras.test', password: PASSWORD, name: 'DJ Bench' });
  // The DJs whose catalogs are searched: approved accounts with one folder each.
  const djs = [];
  for (let i = 0; i < DJS; i += 1) {
    const email = `dj${i}@bench.test`;
    const signup = await fetch(`${backend.url}/auth/v1/signup`, {
      method: 'POST',
      headers: { apikey: backend.publishableKey, 'content-type': 'application/json' },
      body: JSON.stringify({ email, password: PASSWORD, data: { artist_name: `Selector ${String.fromCharCode(65 + i)}` } }),
    }).then((response) => response.json());
    const id = signup.user?.id ?? signup.id;
    await owner.rpc('review_profile', { target_user: id, new_status: 'active', new_role: 'dj', note: 'bench' });
    djs.push(id);
  }

  // The catalog, written straight into the table (the index is built after).
  const seedStart = performance.now();
  psql(`
    set maintenance_work_mem = '512MB';
    insert into public.music_folders (owner_id, local_path, display_name, enabled)
    select id, '/bench/' || id, 'Bench', true from unnest(array[${djs.map((id) => `'${id}'::uuid`).join(',')}]) as id;
    drop index public.tracks_search_trgm_idx;
    with words as (
      select array['luz','noche','fuego','cielo','mar','calle','sol','luna','amor','ritmo','bahia','perla','rio','brisa','sal','miel',
                   'oro','flor','piel','isla','duna','palma','coco','guira','bongo','tambor','lluvia','nube','viento','arena','cumbre'] as a,
             array['madrugada','caribe','cibao','malecon','colonial','quisqueya','samana','bavaro','punta','cana','higuey','moca','vega',
                   'barahona','azua','bani','sosua','cabarete','jarabacoa','constanza','montecristi','dajabon','nagua','miches','hato',
                   'mayor','seibo','romana','boca','chica','juan','dolio','guayacanes','cayo','levantado','rincon','galeras','frontón',
                   'limon','salto','socoa','cabrera','gaspar','hernandez','altamira','imbert','tenares'] as b,
             array['Merengue','Salsa','Bachata','Música Típica','Dembow','Guaracha','House','Reggaetón','Latin House','Afro House','Tech House'] as g,
             array['Intro','Extended','Short Edit','Acapella Out','Acapella In','Starter','Openshow'] as v,
             array[${djs.map((id) => `'${id}'::uuid`).join(',')}] as owners
    )
    insert into public.tracks (owner_id, folder_id, source_relative_path, shared_subpath, file_name, title, artist, version,
                               genre, audio_format, bytes, local_modified_at_ms, created_at)
    select o.owner, f.id, s.genre || '/' || s.name, s.genre, s.name, s.title, s.artist, s.version, s.genre, 'MP3',
           3000000 + i, i, now() - make_interval(secs => i)
    from words w, generate_series(1, ${TRACKS}) as i,
         lateral (select w.owners[1 + i % ${DJS}] as owner) o,
         lateral (select w.a[1 + i % 31] || ' ' || w.b[1 + (i / 31) % 47] || ' ' || i as title,
                         'Artista ' || (i % 997) as artist, w.v[1 + i % 7] as version, w.g[1 + i % 11] as genre,
                         w.a[1 + i % 31] || ' ' || w.b[1 + (i / 31) % 47] || ' ' || i || ' (' || w.v[1 + i % 7] || ').mp3' as name) s,
         lateral (select id from public.music_folders where owner_id = o.owner limit 1) f;
    create index tracks_search_trgm_idx on public.tracks using gin (search_text extensions.gin_trgm_ops);
    vacuum analyze public.tracks;
  `);
  const seedMs = performance.now() - seedStart;

  const app = await openApp(browser, host);
  const { page } = app;
  await page.getByLabel('Correo').fill('bench@selvras.test');
  await page.getByLabel('Contraseña').fill(PASSWORD);
  await page.getByRole('button', { name: 'Entrar' }).click();
  await page.locator('main.app-shell').waitFor({ timeout: 60_000 });
  await page.waitForFunction(() => document.querySelectorAll('.sidebar').length === 1);

  // The page's own search requests, to replay them in psql.
  const bodies = [];
  page.on('request', (request) => {
    if (request.url().includes('/rpc/search_tracks_cursor_page')) bodies.push(JSON.parse(request.postData()));
  });

  // Times one action in the page until the result list holds `rows` rows,
  // or shows that every result is visible.
  const timed = (action, rows) =>
    page.evaluate(
      ([kind, count]) =>
        new Promise((resolve) => {
          const started = performance.now();
          // The rows loaded, as the list says (it draws only those near the screen).
          const loaded = () => Number.parseInt(document.querySelector('.results-toolbar strong')?.textContent ?? '0', 10);
          const before = loaded();
          if (kind === 'submit') document.querySelector('.search-row button[type=submit]').click();
          else {
            const list = document.querySelector('.result-scroll');
            list.scrollTo({ top: list.scrollHeight });
          }
          const check = () => {
            const shown = loaded();
            const done = [...document.querySelectorAll('.result-foot')].some((foot) => foot.textContent.startsWith('Todos'));
            if (shown >= count || (done && (kind === 'submit' || shown > before))) requestAnimationFrame(() => {
              // One frame later: the frame holding the rows has been laid out and painted.
              const ms = performance.now() - started;
              const request = performance
                .getEntriesByType('resource')
                .filter((entry) => entry.name.includes('search_tracks_cursor_page') && entry.startTime >= started)
                .pop();
              resolve({
                ms,
                shown,
                done,
                preMs: request ? request.startTime - started : null,
                netMs: request ? request.responseEnd - request.startTime : null,
                postMs: request ? ms - (request.responseEnd - started) : null,
              });
            });
            else requestAnimationFrame(check);
          };
          check();
        }),
      [action, rows],
    );

  const results = [];
  for (const { label, query } of [{ label: 'warm-up', query: 'cielo' }, ...QUERIES]) {
    const pageMs = [];
    const preMs = [];
    const netMs = [];
    const postMs = [];
    let calls = null;
    for (let run = 0; run < RUNS; run += 1) {
      await page.getByLabel('Buscar', { exact: true }).fill(query);
      bodies.length = 0;
      let step = await timed('submit', 100);
      for (let n = 0; ; n += 1) {
        (pageMs[n] ??= []).push(step.ms);
        (preMs[n] ??= []).push(step.preMs ?? 0);
        (netMs[n] ??= []).push(step.netMs ?? 0);
        (postMs[n] ??= []).push(step.postMs ?? 0);
        if (step.done || n + 1 === PAGES) break;
        step = await timed('scroll', 100 * (n + 2));
      }
      calls ??= bodies.map((body) => ({ ...body }));
      // Closing the tab shows the empty list; the next run starts afresh.
      for (const close of await page.getByRole('button', { name: /^Cerrar / }).all()) await close.click();
    }
    results.push({
      label,
      query,
      calls,
      pageMs: pageMs.map(median),
      preMs: preMs.map(median),
      netMs: netMs.map(median),
      postMs: postMs.map(median),
    });
  }

  // The same calls through psql, as the DJ (the same role and claims the
  // gateway sets), each timed by psql itself.
  const [dj] = JSON.parse(psql(`select json_agg(id) from public.profiles where role = 'owner'`, ['-t', '-A']));
  const literal = (value) => (value === null || value === undefined ? 'null' : `'${String(value).replace(/'/g, "''")}'`);
  const call = (body) =>
    `select length(public.search_tracks_cursor_page(${literal(body.p_query)}, ${literal(body.p_genre)}, ` +
    `${literal(`{${body.p_owner_ids.join(',')}}`)}::uuid[], ${literal(body.p_edit_type)}, ${literal(body.p_media_format)}, ` +
    `${literal(body.p_folder_year)}, ${body.p_cursor_relevance ?? 'null'}, ${literal(body.p_cursor_created_at)}::timestamptz, ` +
    `${literal(body.p_cursor_id)}::uuid, ${body.p_limit})::text);`;
  const measured = results.filter((result) => result.label !== 'warm-up');
  const script = [
    'set role authenticated;',
    `select set_config('request.jwt.claims', ${literal(JSON.stringify({ sub: dj, role: 'authenticated', aud: 'authenticated' }))}, false);`,
    `select set_config('request.jwt.claim.sub', ${literal(dj)}, false);`,
    '\\timing on',
    ...results.flatMap((result) => Array.from({ length: RUNS }, () => result.calls.map(call)).flat()),
  ].join('\n');
  const times = [...psql(script, ['-q']).matchAll(/Time: ([\d.]+) ms/g)].map((match) => Number(match[1]));
  let at = 0;
  for (const result of results) {
    const perCall = result.calls.map(() => []);
    for (let run = 0; run < RUNS; run += 1) for (let n = 0; n < result.calls.length; n += 1) perCall[n].push(times[at++]);
    result.psqlMs = perCall.map(median);
  }
  const counts = Object.fromEntries(
    measured.map((result) => [result.query, Number(psql(`select count(*) from public.tracks where search_text like all (array[${result.query.split(' ').map((word) => literal(`%${word}%`)).join(',')}])`, ['-t', '-A']).trim())]),
  );
  console.log(
    JSON.stringify({
      tracks: TRACKS,
      seedMs,
      queries: measured.map(({ label, query, pageMs, preMs, netMs, postMs, psqlMs }) => ({
        label,
        query,
        matches: counts[query],
        pageMs,
        preMs,
        netMs,
        postMs,
        psqlMs,
      })),
    }),
  );
  await app.close();
} finally {
  await browser.close();
  await host.stop();
  await backend.stop();
}
