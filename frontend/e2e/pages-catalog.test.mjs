// The catalog pages in the real browser against the local backend: Search
// (tabs, cursor paging, filters, empty and refused searches), Charts (views
// by source and genre, a search from an entry), the shared-folder browser
// (paged listings, walking, a download) and Transfers (live progress, a
// waiting and a cancelled download, credit). One backend for the file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, startBackend, startHost, tempDir, waitFor } from './harness.mjs';
import {
  answerDialogs,
  community,
  expectNoViolations,
  fixtureFolder,
  goTo,
  heartbeat,
  expectNotice,
  openAs,
  publishCatalog,
  shootBothThemes,
  signInOnPage,
} from './pages-support.mjs';
import { mp3WithTags } from './native-fakes.mjs';

const LUNA_TRACKS = 250;
const MAR_TRACKS = 5;

let backend;
let browser;
let people;
let sol;
let luna;
let mar;
let lunaCatalog;
let marCatalog;
const cleanups = [];

before(async () => {
  backend = await startBackend();
  people = await community(backend);
  // The owner holds the chart refresh, so no application replaces the
  // charts the scenarios store.
  assert.equal(await people.owner.rpc('claim_chart_refresh'), true);
  sol = await people.addDj({ name: 'DJ Sol', email: 'sol@selvras.test', city: 'Santiago' });
  luna = await people.addDj({ name: 'DJ Luna', email: 'luna@selvras.test', city: 'Santo Domingo' });
  mar = await people.addDj({ name: 'DJ Mar', email: 'mar@selvras.test' });
  lunaCatalog = await publishCatalog(luna, {
    path: '/music/luna',
    name: 'Música',
    files: [
      ...Array.from({ length: LUNA_TRACKS }, (_, i) => ({
        path: `Sets/Bachata/Set ${Math.floor(i / 100)}/Bachata Intro ${String(i).padStart(3, '0')}.mp3`,
        genre: 'Bachata',
      })),
      { path: '100% Dembow.mp3', genre: 'Dembow' },
    ],
  });
  marCatalog = await publishCatalog(mar, {
    path: '/music/mar',
    name: 'Mar 2026',
    files: Array.from({ length: MAR_TRACKS }, (_, i) => ({ path: `Bachata Mar ${i}.wav` })),
  });
  await heartbeat(luna);
  browser = await launchBrowser();
  sol.app = await openAs(browser, sol, cleanups);
});

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => undefined);
  await browser?.close();
  await backend?.stop();
});

// The search page's tab labels, once its tabs are drawn.
async function tabLabels(page) {
  await page.getByRole('tab', { name: 'Todos los archivos' }).waitFor();
  return await page.getByRole('tab').allTextContents();
}

// The result rows drawn: the list draws only those near the screen.
const rows = (page) => page.locator('.result-table .result-row');
const loaded = async (page, text) =>
  waitFor(async () => (await page.locator('.count-badge').textContent()) === text, { what: `the count "${text}"` });

// Scrolls the result list from the top until a row holding the text is drawn.
async function findRow(page, text) {
  const list = page.locator('.result-scroll');
  await list.evaluate((element) => element.scrollTo({ top: 0 }));
  for (;;) {
    const row = rows(page).filter({ hasText: text });
    if ((await row.count()) > 0) return row;
    const moved = await list.evaluate((element) => {
      const before = element.scrollTop;
      element.scrollBy({ top: element.clientHeight });
      return element.scrollTop !== before;
    });
    if (!moved) throw new Error(`no result row holds "${text}"`);
    await page.waitForTimeout(50);
  }
}

async function search(page, text) {
  await page.getByLabel('Buscar', { exact: true }).fill(text);
  await page.getByRole('button', { name: /Buscar en toda la red/ }).click();
}

// A click first: selecting clears the notice above the list, which moves
// the list under the pointer.
async function openDj(page, name) {
  await page.locator('.dj-pick', { hasText: name }).click();
  await page.locator('.dj-pick', { hasText: name }).dblclick();
}

async function scrollResultsToEnd(page) {
  await page.locator('.result-scroll').evaluate((element) => element.scrollTo({ top: element.scrollHeight }));
}

describe('Search', { concurrency: false }, () => {
  it('pages through every DJ\'s results by cursor as the list scrolls, to the last page', async () => {
    const { page } = sol.app;
    await page.getByText('La red espera tu búsqueda').waitFor();
    await search(page, 'bachata');
    await loaded(page, '100 cargados · continúa bajando');
    await scrollResultsToEnd(page);
    await loaded(page, '200 cargados · continúa bajando');
    await scrollResultsToEnd(page);
    const total = LUNA_TRACKS + MAR_TRACKS;
    await loaded(page, `${total} resultados`);
    await page.getByText(`Todos los resultados están visibles · ${total} archivos`).waitFor();
    // Only the rows near the screen are drawn; the rest is empty room.
    const drawn = await rows(page).count();
    assert.ok(drawn > 0 && drawn < total, `${drawn} of ${total} rows drawn`);
    // Online DJ: black row, "DOWNLOAD"; offline DJ: violet row, "EN ESPERA".
    const marRow = await findRow(page, 'Bachata Mar 0.wav');
    assert.equal(await marRow.locator('.row-action').textContent(), 'EN ESPERA');
    assert.match(await marRow.getAttribute('class'), /result-offline/);
    const lunaRow = await findRow(page, 'Bachata Intro 007.mp3');
    assert.equal(await lunaRow.locator('.row-action').textContent(), 'DOWNLOAD');
    assert.equal(await lunaRow.locator('.dj-cell').getAttribute('title'), 'DJ conectado');
    await page.locator('.result-scroll').evaluate((element) => element.scrollTo({ top: 0 }));
    await shootBothThemes(sol.app, 'page-search');
  });

  const cases = [
    { name: 'no result', query: 'zzzz sin resultados', shows: 'No encontramos archivos con esa búsqueda' },
    { name: 'a query made of removed characters only', query: '%(),', notice: 'Escribe una búsqueda antes de consultar la red.' },
    { name: 'a blank query', query: '   ', notice: 'Escribe una canción, artista, versión o DJ antes de buscar.', shows: 'La red espera tu búsqueda' },
    { name: 'a query the backend refuses', query: 'a'.repeat(201), notice: 'La búsqueda es demasiado larga (máximo 200 caracteres).' },
    { name: 'a percent sign, cleaned into a space', query: '100% dembow', rows: ['100% Dembow.mp3'] },
  ];
  for (const scenario of cases) {
    it(`shows ${scenario.name}`, async () => {
      const { page } = sol.app;
      await search(page, scenario.query);
      if (scenario.notice) await expectNotice(page, '.search-workbench .notice.danger', scenario.notice);
      if (scenario.shows) await page.getByText(scenario.shows).waitFor();
      if (scenario.rows) {
        await waitFor(async () => (await rows(page).count()) === scenario.rows.length, { what: 'the rows' });
        for (const name of scenario.rows) await rows(page).filter({ hasText: name }).waitFor();
      } else {
        assert.equal(await rows(page).count(), 0);
      }
    });
  }

  it('passes the query to the backend as a value: patterns and quotes match literally', async () => {
    const found = async (query) =>
      (await sol.rpc('search_tracks_cursor_page', {
        p_query: query,
        p_genre: null,
        p_owner_ids: [],
        p_edit_type: null,
        p_media_format: null,
        p_folder_year: null,
        p_cursor_relevance: null,
        p_cursor_created_at: null,
        p_cursor_id: null,
        p_limit: 100,
      })).items.map((row) => row.file_name);
    assert.deepEqual(await found('%'), ['100% Dembow.mp3']);
    assert.deepEqual(await found('_'), []);
    assert.deepEqual(await found("x' or '1'='1"), []);
    assert.deepEqual(await found("'); delete from tracks; --"), []);
    assert.deepEqual(await found('Bachata Intro 007'), ['Bachata Intro 007.mp3']);
  });

  it('reruns the shown search when a filter changes; tabs survive a restart; closing the active tab opens the last', async () => {
    const { page } = sol.app;
    await page.getByRole('tab', { name: 'bachata', exact: true }).click();
    await loaded(page, '100 cargados · continúa bajando');
    await page.getByLabel('Filtrar por formato').selectOption('WAV');
    await waitFor(async () => (await rows(page).count()) === MAR_TRACKS, { what: 'the WAV rows' });
    await page.getByLabel('Filtrar por formato').selectOption('');
    await page.getByLabel('Filtrar por género').selectOption('Bachata');
    await waitFor(async () => (await page.locator('.count-badge').textContent()) === '100 cargados · continúa bajando', { what: 'the genre filter' });

    await page.reload();
    await page.locator('main.app-shell').waitFor();
    const labels = await page.getByRole('tab').allTextContents();
    assert.equal(labels[0], 'Todos los archivos');
    assert.ok(labels.includes('bachata'), labels.join(', '));
    await page.getByRole('tab', { name: 'bachata', exact: true }).click();
    await page.getByRole('button', { name: 'Cerrar bachata' }).click();
    const after = await page.getByRole('tab').allTextContents();
    assert.ok(!after.includes('bachata'));
    assert.equal(await page.getByRole('tab', { selected: true }).textContent(), after[after.length - 1]);
    assert.equal(await page.getByRole('button', { name: 'Cerrar Todos los archivos' }).count(), 0);
  });

  it('opens a DJ from a result in the browser, selected and not yet read', async () => {
    const { page } = sol.app;
    await search(page, 'bachata intro 007');
    const requests = [];
    const record = (request) => request.url().includes('get_shared_folder_roots_page') && requests.push(request.url());
    page.on('request', record);
    await rows(page).filter({ hasText: 'Bachata Intro 007.mp3' }).locator('.dj-cell').click();
    await page.locator('.topbar strong', { hasText: 'Browser for files' }).waitFor();
    await page.getByText('Doble clic para explorar').waitFor();
    await page.getByText('Doble clic sobre DJ Luna para solicitar solamente la lista de carpetas compartidas.').waitFor();
    await page.waitForTimeout(500);
    page.off('request', record);
    assert.deepEqual(requests, []);
    await expectNoViolations(sol.app);
  });
});

describe('Charts', { concurrency: false }, () => {
  const entry = (source, rank, genre, title = `${source} ${rank}`) => ({
    genre,
    rank,
    title,
    artist: `Artista ${rank}`,
    source_name: source,
    source_url: `https://charts.example/${rank}`,
    source_item_id: `${source}-${rank}`,
    image_url: null,
    published_at: '2026-01-05T00:00:00.000Z',
  });

  it('shows the empty module, then every stored row by views and chips, live', async () => {
    const { page } = sol.app;
    await goTo(page, 'Charts');
    await page.getByText('Los charts reales aparecerán en este módulo cuando se actualice la fuente.').waitFor();

    const items = [
      ...Array.from({ length: 60 }, (_, i) => entry('Apple Music DO', i + 1, i % 3 === 0 ? 'Música Típica' : 'Merengue')),
      ...Array.from({ length: 40 }, (_, i) => entry('Spotify Top 50 DO', i + 1, 'Bachata')),
      ...Array.from({ length: 1100 }, (_, i) => entry('Beatport Afro House', i + 1, 'Afro House')),
      entry('Apple Music MX', 1, 'Kizomba'),
      entry('', 1, ''),
    ];
    await people.owner.rpc('replace_chart_entries', { items });
    const chartRows = page.locator('.chart-table tbody tr');
    await waitFor(async () => (await chartRows.count()) === 100, { what: 'the Dominican view' });
    const chips = await page.locator('.chart-chips .chip').allTextContents();
    assert.deepEqual(chips.slice(0, 2), ['🇩🇴 Top 100 República Dominicana', 'Todos']);
    assert.deepEqual(chips.slice(13), ['General', 'Kizomba']);
    assert.equal(await chartRows.first().locator('td').nth(3).textContent().then((text) => text.startsWith('Apple Music · República Dominicana')), true);

    await page.getByRole('button', { name: 'Todos', exact: true }).click();
    await waitFor(async () => (await chartRows.count()) === items.length, { what: 'all rows over two pages' });
    // Apple Music DO first; the Spotify list sorts with the others.
    assert.match(await chartRows.nth(0).textContent(), /Apple Music · República Dominicana/);
    assert.match(await chartRows.nth(60).textContent(), /Fuente musical/);
    assert.match(await chartRows.nth(61).textContent(), /Apple Music · México/);

    await page.getByRole('button', { name: 'Típico', exact: true }).click();
    await waitFor(async () => (await chartRows.count()) === 20, { what: 'the Típico view' });
    await page.getByRole('button', { name: 'Salsa', exact: true }).click();
    await page.getByText('Todavía no hay entradas actualizadas para Salsa.').waitFor();
    await page.getByRole('button', { name: 'General', exact: true }).click();
    await waitFor(async () => (await chartRows.count()) === 1, { what: 'the General view' });
    assert.match(await chartRows.first().textContent(), /Fuente musical/);

    // A change of the table reaches the page through its channel.
    await people.owner.rpc('replace_chart_entries', { items: [...items, entry('Apple Music MX', 2, '')] });
    await waitFor(async () => (await chartRows.count()) === 2, { timeout: 10_000, what: 'the live reload' });

    await page.getByRole('button', { name: /Top 100 República Dominicana/ }).click();
    await shootBothThemes(sol.app, 'page-charts');
  });

  it('opens a search for an entry\'s title and artist', async () => {
    const { page } = sol.app;
    await page.locator('.chart-table tbody tr').first().getByRole('button', { name: '⌕ Buscar archivo' }).click();
    await page.locator('.topbar strong', { hasText: 'Search' }).waitFor();
    assert.equal(await page.getByRole('tab', { selected: true }).textContent(), 'Apple Music DO 1 Artista 1');
    await page.getByText('No encontramos archivos con esa búsqueda').waitFor();
  });
});

describe('Browser for files', { concurrency: false }, () => {
  let downloads;

  it('reads a DJ\'s folders only on a double click, across pages, and walks a folder level by level', async () => {
    const { page } = sol.app;
    // DJ Mar shares 501 folders: two pages of the listing.
    await mar.insert(
      'music_folders',
      Array.from({ length: 500 }, (_, i) => ({
        owner_id: mar.userId,
        local_path: `/music/mar-extra/${i}`,
        display_name: `Extra ${String(i).padStart(3, '0')}`,
        enabled: true,
      })),
    );
    await goTo(page, 'Browser for files');
    await page.getByText('Selecciona un DJ', { exact: true }).waitFor();
    await openDj(page, 'DJ Mar');
    await waitFor(async () => (await page.locator('.folder-tile').count()) === 501, { what: '501 folder tiles' });

    await openDj(page, 'DJ Luna');
    await page.locator('.folder-tile', { hasText: 'Música' }).waitFor();
    assert.equal(await page.locator('.folder-tile').count(), 1);
    await page.getByText(`${LUNA_TRACKS + 1} archivos · doble clic para abrir`).waitFor();
    await page.locator('.folder-tile').dblclick();
    await page.locator('.walk-row.subfolder', { hasText: 'Sets' }).waitFor();
    await page.locator('.walk-row.file', { hasText: '100% Dembow.mp3' }).waitFor();
    await page.locator('.walk-row.subfolder', { hasText: 'Sets' }).dblclick();
    await page.locator('.walk-row.subfolder', { hasText: 'Bachata' }).dblclick();
    await page.locator('.walk-row.subfolder', { hasText: 'Set 2' }).dblclick();
    await waitFor(async () => (await page.locator('.walk-row.file').count()) === 50, { what: 'the files of Set 2' });
    const crumbs = await page.locator('.breadcrumb button').allTextContents();
    assert.deepEqual(crumbs, ['⌂ Música', '› Sets', '› Bachata', '› Set 2', '↻ Actualizar']);
    assert.equal(await page.locator('.breadcrumb button.active').textContent(), '› Set 2');
    await page.getByRole('button', { name: '› Sets' }).click();
    await page.getByText('Esta carpeta no contiene archivos publicados directamente.').waitFor({ state: 'detached' });
    await page.locator('.walk-row.subfolder', { hasText: 'Bachata' }).waitFor();
    assert.equal(await page.locator('.walk-row.file').count(), 0);
  });

  it('shows a listing the backend refuses, and a folder check that fails, in the notice', async () => {
    const { page } = sol.app;
    await openDj(page, 'DJ Mar');
    await page.locator('.folder-tile', { hasText: 'Extra 000' }).waitFor();
    const [hidden] = await people.owner.rpc('admin_list_music_folders').then((all) => all.filter((row) => row.folder_name === 'Extra 000'));
    await people.owner.rpc('set_folder_browser_visibility', { target_folder: hidden.folder_id, is_visible: false });
    await page.locator('.folder-tile', { hasText: 'Extra 000' }).dblclick();
    await expectNotice(page, '.browser-page > .notice', 'Carpeta no disponible.');

    const small = fixtureFolder(cleanups, { 'a.mp3': mp3WithTags({ title: 'a', artist: 'b' }) });
    sol.app.host.nextPicks.push(small);
    await page.getByRole('button', { name: '＋ Autorizar carpeta' }).click();
    await waitFor(async () => /Encontrados: 1\.$/.test((await page.locator('.browser-page > .notice').textContent()) ?? ''), {
      what: 'the folder count refusal',
    });
  });

  it('downloads another DJ\'s file, asking for the download folder first; the own copy is then local', async () => {
    const { page, host } = sol.app;
    const source = fixtureFolder(cleanups, { 'Luna Extended.mp3': mp3WithTags({ title: 'Luna Extended', artist: 'DJ Luna' }) });
    // Luna's computer: a host of its own, whose node shares the file.
    const lunaHost = await startHost('luna');
    cleanups.push(() => lunaHost.stop());
    lunaHost.nextPicks.push(source);
    await lunaHost.invoke('plugin:dialog|open', { options: { directory: true } });
    await lunaHost.invoke('p2p_configure_paths', { authorizedRoots: [source], downloadRoot: null });
    const { endpointId } = await lunaHost.invoke('p2p_start');
    const shared = await lunaHost.invoke('p2p_share_file', { path: `${source}/Luna Extended.mp3` });
    const {
      rows: [track],
    } = await publishCatalog(luna, { path: '/music/luna', name: 'Música', files: [{ path: 'Luna Extended.mp3', bytes: shared.bytes }] });
    await luna.rpc('publish_file_offer', { target_track: track.id, p_endpoint_id: endpointId, p_p2p_ticket: shared.ticket, p_blake3: shared.blake3 });
    await heartbeat(luna);

    downloads = tempDir('downloads');
    cleanups.push(async () => fs.rmSync(downloads, { recursive: true, force: true }));
    host.nextPicks.push(downloads);
    await openDj(page, 'DJ Luna');
    await page.locator('.folder-tile', { hasText: 'Música' }).dblclick();
    const file = page.locator('.walk-row.file', { hasText: 'Luna Extended.mp3' });
    await file.getByRole('button', { name: 'DOWNLOAD' }).click();
    await expectNotice(page, '.browser-page > .notice', 'Descarga completada y compartida automáticamente desde tu nueva ubicación.');
    assert.ok(fs.readdirSync(downloads).some((name) => name.endsWith('-Luna Extended.mp3')));
    assert.equal(await page.locator('.transfer-line strong').first().textContent(), downloads);

    await openDj(page, 'DJ Sol');
    await page.locator('.folder-tile', { hasText: 'Descargas compartidas' }).dblclick();
    const own = page.locator('.walk-row.file').first();
    await own.getByRole('button', { name: 'Archivo local' }).waitFor();
    assert.equal(await own.getByRole('button', { name: 'Archivo local' }).isDisabled(), true);
    assert.equal(await own.getAttribute('title'), 'Archivo local');
    await shootBothThemes(sol.app, 'page-browser');
  });
});

describe('Transfers', { concurrency: false }, () => {
  it('lists the completed download and a waiting request, follows live progress and cancels a download', async () => {
    const { page, host } = sol.app;
    // A request to the offline DJ waits.
    await goTo(page, 'Search');
    await search(page, 'bachata mar 0');
    await rows(page).filter({ hasText: 'Bachata Mar 0.wav' }).getByRole('button', { name: 'EN ESPERA' }).click();
    await page.locator('.topbar strong', { hasText: 'Transfers' }).waitFor();
    await page.locator('.dock-title p', { hasText: 'Descarga añadida a la espera. Selvras solicitará y preparará el archivo automáticamente.' }).waitFor();
    const waiting = page.locator('.transfer-table-row', { hasText: 'Bachata Mar 0' });
    await waiting.locator('.status-waiting', { hasText: 'En espera — el otro DJ está desconectado' }).waitFor();
    assert.equal(await page.locator('.page-head .pill').textContent(), '1/20 esperando');
    const completed = page.locator('.transfer-table-row', { hasText: 'Luna Extended' });
    assert.equal(await completed.locator('.transfer-status').textContent(), 'completed');
    await completed.getByRole('button', { name: 'Reproducir' }).waitFor();
    assert.match(await page.locator('.download-credit').textContent(), /CRÉDITO DE DESCARGA/);

    // Live progress overrides the stored status.
    const [row] = await sol.select('transfers', `select=id&receiver_id=eq.${sol.userId}&status=eq.waiting`);
    const progress = (phase, receivedBytes) =>
      host.events.emit('event', 'slv-transfer-progress', { transferId: row.id, phase, receivedBytes, totalBytes: 4_000_000, waiting: 0, active: 1 });
    progress('downloading', 1_000_000);
    await waiting.locator('.transfer-progress', { hasText: '25%' }).waitFor();
    await page.getByRole('button', { name: 'Activos' }).click();
    assert.equal(await page.locator('.transfer-table-row').count(), 1);
    progress('downloading', 2_000_000);
    await waiting.locator('.transfer-progress', { hasText: '50%' }).waitFor();
    assert.equal(await page.locator('.page-head .pill').textContent(), '0/20 esperando');
    await shootBothThemes(sol.app, 'page-transfers');

    // Cancel: nothing of this transfer runs on this computer (the native
    // cancel answers false), and the row is cancelled anyway.
    await waiting.getByRole('button', { name: 'Cancelar' }).click();
    await page.getByRole('button', { name: 'Cancelados' }).click();
    await waiting.locator('.transfer-status', { hasText: 'cancelled' }).waitFor();
    assert.deepEqual(
      host.calls.filter((call) => call.cmd === 'p2p_cancel_download').map((call) => call.args.transferId),
      [row.id],
    );
    await waitFor(async () => (await sol.select('transfers', `select=status,error_message&id=eq.${row.id}`))[0].status === 'cancelled', {
      what: 'the cancelled row',
    });
    progress('cancelled', 0);
    await page.waitForTimeout(300);
    assert.match(await waiting.locator('.transfer-progress').textContent(), /^50%/);
    assert.equal(await waiting.getByRole('button', { name: 'Cancelar' }).count(), 0);

    await page.getByRole('button', { name: /Uploads/ }).click();
    await page.getByText('No hay uploads en la cola').waitFor();
    await expectNoViolations(sol.app);
  });
});

describe('One computer, several members', { concurrency: false }, () => {
  it('keeps each member\'s search tabs: the next member starts from the default tab, the first finds theirs again', async () => {
    // Members without catalogs, so the other scenarios see nothing of them.
    const alba = await people.addDj({ name: 'DJ Alba', email: 'alba@selvras.test' });
    const brisa = await people.addDj({ name: 'DJ Brisa', email: 'brisa@selvras.test' });
    const computer = await openAs(browser, alba, cleanups);
    const { page } = computer;
    const signOut = async () => {
      await page.getByRole('button', { name: 'Salir' }).click();
      await page.getByLabel('Correo').waitFor();
    };
    await search(page, 'dembow');
    assert.deepEqual(await tabLabels(page), ['Todos los archivos', 'dembow']);
    await signOut();

    await signInOnPage(page, brisa.email);
    assert.deepEqual(await tabLabels(page), ['Todos los archivos']);
    await computer.screenshot('search-next-member-light');
    await search(page, 'bachata mar');
    await signOut();

    await signInOnPage(page, alba.email);
    assert.deepEqual(await tabLabels(page), ['Todos los archivos', 'dembow']);
    assert.equal(await page.getByRole('tab', { selected: true }).textContent(), 'dembow');
    await expectNoViolations(computer);
  });
});
