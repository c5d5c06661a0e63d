import { describe, expect, it, vi } from 'vitest';

import { batchEvery } from '../core/batches';
import { signedPhotoObject, photoContentType, photoExtension } from '../core/photos';
import type { Transfer } from '../core/types';
import type { TransferProgress } from '../native/commands';
import { memberActions, refreshStateText, removalNotice, reviewNote, type AdminMember } from './admin/admin';
import { breadcrumbLevels, meterCaption, progressFromEvent } from './browser/browser';
import { addableDjs, mayModerate } from './chat';
import { chartGenreChips, chartGenreLabel, chartSearchText, chartSourceLabel, chartViewRows, type ChartRow } from './charts/charts';
import { folderDisplayName } from './folders';
import { readPages } from './paging';
import {
  cleanQuery,
  displayName,
  mergeResultPage,
  ownerIdsFor,
  parseSearchSession,
  readResultPage,
  searchArguments,
  tabsWithRequest,
  visibleRows,
  type SearchRow,
} from './search/session';
import {
  matchesFilter,
  phaseOf,
  rowFigures,
  statusText,
  waitingCount,
  withProgressEvent,
  withProgressEvents,
  type LiveProgress,
} from './transfers/rows';

describe('search tabs', () => {
  const tab = (id: string, extra: Record<string, unknown> = {}) => ({ id, label: id, query: `q ${id}`, genre: '', ...extra });

  it('loads at most 20 tabs, "all" first, the newest others after it', () => {
    const stored = { tabs: [...Array.from({ length: 25 }, (_, i) => tab(`t${i}`)), tab('all', { query: '' })], activeTabId: 't2' };
    const session = parseSearchSession(JSON.stringify(stored));
    expect(session.tabs).toHaveLength(20);
    expect(session.tabs[0].id).toBe('all');
    expect(session.tabs[1].id).toBe('t6');
    expect(session.tabs[19].id).toBe('t24');
    // The stored active tab was cut: the last kept tab is active.
    expect(session.activeTabId).toBe('t24');
  });

  it.each([
    ['not JSON', '{tabs:', ['all'], 'all'],
    ['no record', null, ['all'], 'all'],
    ['a tab whose query is not text', JSON.stringify({ tabs: [tab('a'), { id: 'b', query: 3, genre: '' }], activeTabId: 'a' }), ['all', 'a'], 'a'],
    ['a label that is not text', JSON.stringify({ tabs: [{ id: 'c', label: 7, query: 'x', genre: '' }], activeTabId: 'c' }), ['all', 'c'], 'c'],
    ['tabs that are not a list', JSON.stringify({ tabs: 'x', activeTabId: 'all' }), ['all'], 'all'],
  ])('reads %s', (_name, text, ids, active) => {
    const session = parseSearchSession(text as string | null);
    expect(session.tabs.map((entry) => entry.id)).toEqual(ids);
    expect(session.activeTabId).toBe(active);
  });

  it('renames the stored genre "Música Típica" and sends it back under that name', () => {
    const session = parseSearchSession(JSON.stringify({ tabs: [tab('a', { genre: 'Música Típica' })], activeTabId: 'a' }));
    expect(session.tabs[1].genre).toBe('Típico');
    const args = searchArguments('merengue', [], { genre: 'Típico', editType: '', mediaFormat: '', folderYear: '' }, null);
    expect(args.p_genre).toBe('Música Típica');
    expect(args).toMatchObject({ p_edit_type: null, p_media_format: null, p_folder_year: null, p_cursor_id: null, p_limit: 100 });
  });

  it('opens a request of 300 characters as a tab of its first 200, replacing a tab with the same id', () => {
    const long = `  ${'m'.repeat(300)}  `;
    const first = tabsWithRequest([tab('all', { query: '' })], { id: 'r1', query: long })!;
    expect(first.tab).toEqual({ id: 'r1', label: 'm'.repeat(200), query: 'm'.repeat(200), genre: '' });
    const again = tabsWithRequest(first.tabs, { id: 'r1', query: 'otra' })!;
    expect(again.tabs.map((entry) => entry.id)).toEqual(['all', 'r1']);
    expect(tabsWithRequest(first.tabs, { id: 'r2', query: '   ' })).toBeNull();
  });
});

describe('search queries and pages', () => {
  it.each([
    ['bachata (intro), 100%', 'bachata  intro   100'],
    ['%', ''],
    ['  salsa  ', 'salsa'],
  ])('cleans %j into %j, keeping inner spaces', (query, cleaned) => expect(cleanQuery(query)).toBe(cleaned));

  it('ranks the DJs whose name holds the query, in any case; none is an empty list', () => {
    const directory = [
      { id: 'a', artist_name: 'DJ Luna Negra' },
      { id: 'b', artist_name: 'Sol' },
      { id: 'c', artist_name: null },
    ];
    expect(ownerIdsFor(directory, 'luna')).toEqual(['a']);
    expect(ownerIdsFor(directory, 'zz')).toEqual([]);
  });

  it('keeps rows unique across pages; the last page has no cursor', () => {
    const row = (id: string) => ({ id }) as SearchRow;
    const cursor = { relevance: 3, created_at: '2026-01-01T00:00:00Z', id: 'b' };
    const first = mergeResultPage([], new Set(), { items: [row('a'), row('b')], has_more: true, next_cursor: cursor }, false);
    expect(first).toMatchObject({ hasMore: true, cursor });
    const second = mergeResultPage(first.rows, first.seen, { items: [row('b'), row('c')], has_more: true, next_cursor: null }, true);
    expect(second.rows.map((entry) => entry.id)).toEqual(['a', 'b', 'c']);
    expect(second.seen.size).toBe(3);
    expect(second.hasMore).toBe(false);
    const fresh = mergeResultPage(second.rows, second.seen, { items: [row('a')], has_more: false, next_cursor: null }, false);
    expect(fresh.rows.map((entry) => entry.id)).toEqual(['a']);
  });

  it.each([[null], [undefined], ['x'], [{ items: 'x', has_more: true }]])('reads the answer %j as an empty last page', (answer) => {
    const page = readResultPage(answer);
    expect(page.items).toEqual([]);
    expect(page.next_cursor).toBeNull();
  });

  // Rows of 48 px, 10 more drawn on each side of the screen.
  it.each([
    ['the top of a long list', 0, 480, 1000, { first: 0, last: 20 }],
    ['the middle', 4800, 480, 1000, { first: 90, last: 120 }],
    ['the end, past the last row', 47_520, 480, 1000, { first: 980, last: 1000 }],
    ['a short list', 0, 480, 5, { first: 0, last: 5 }],
    ['an empty list scrolled away', 9600, 480, 0, { first: 0, last: 0 }],
  ])('draws the rows near the screen: %s', (_, top, height, total, expected) =>
    expect(visibleRows(top, height, total)).toEqual(expected),
  );

  it('names a row by its file, else title and version', () => {
    expect(displayName({ file_name: 'a.mp3', title: 't', version: 'v' })).toBe('a.mp3');
    expect(displayName({ file_name: '', title: 'Luz', version: 'Intro' })).toBe('Luz · Intro');
    expect(displayName({ file_name: '', title: 'Luz', version: ' ' })).toBe('Luz');
  });
});

describe('charts', () => {
  const row = (source: string, rank: number, genre: string | null = 'House'): ChartRow => ({
    id: `${source}-${rank}`,
    rank,
    title: `t${rank}`,
    artist: 'a',
    genre,
    source_name: source,
  });

  it.each([
    ['Música Típica', 'Típico'],
    ['', 'General'],
    [null, 'General'],
    ['Kizomba', 'Kizomba'],
  ])('labels the genre %j as %j', (genre, label) => expect(chartGenreLabel(genre)).toBe(label));

  it.each([
    ['apple music do · top', 'Apple Music · República Dominicana'],
    ['Apple Music MX', 'Apple Music · México'],
    ['Spotify Top 50 DO', 'Spotify · República Dominicana'],
    ['Beatport', 'Beatport'],
    [null, 'Fuente musical'],
  ])('labels the source %j as %j', (source, label) => expect(chartSourceLabel(source)).toBe(label));

  it('shows the featured chips first, then the other labels in code order', () => {
    const chips = chartGenreChips([row('x', 1, 'Zouk'), row('x', 2, null), row('x', 3, 'Música Típica'), row('x', 4, 'Amapiano')]);
    expect(chips.slice(0, 4)).toEqual(['Merengue', 'Salsa', 'Bachata', 'Típico']);
    expect(chips.slice(11)).toEqual(['Amapiano', 'General', 'Zouk']);
  });

  it('lists the Spotify DO chart among the Dominican rows but not first under "Todos"', () => {
    const entries = [row('Beatport', 2), row('Beatport', 10), row('Spotify Top 50 DO', 1), row('Apple Music DO', 1), row('Listas Santo Domingo', 3)];
    expect(chartViewRows(entries, 'Top 100 República Dominicana').map((entry) => entry.id)).toEqual([
      'Spotify Top 50 DO-1',
      'Apple Music DO-1',
      'Listas Santo Domingo-3',
    ]);
    expect(chartViewRows(entries, 'Todos').map((entry) => entry.id)).toEqual([
      'Apple Music DO-1',
      'Listas Santo Domingo-3',
      'Beatport-2',
      'Beatport-10',
      'Spotify Top 50 DO-1',
    ]);
    expect(chartViewRows([row('x', 1, 'Música Típica')], 'Típico')).toHaveLength(1);
  });

  it('searches for the title and artist, blanks left out, cut to 200 characters', () => {
    expect(chartSearchText({ title: 'Luz', artist: '  ' })).toBe('Luz');
    expect(chartSearchText({ title: 'Luz', artist: 'Dama' })).toBe('Luz Dama');
    expect(chartSearchText({ title: 't'.repeat(250), artist: 'x' })).toHaveLength(200);
  });
});

describe('paged reads', () => {
  const table = (count: number, failAt?: number) => {
    const calls: number[] = [];
    const fetchPage = async (offset: number, size: number) => {
      calls.push(offset);
      if (offset === failAt) return { data: null, error: { message: 'boom' } };
      return { data: Array.from({ length: Math.max(0, Math.min(size, count - offset)) }, (_, i) => offset + i), error: null };
    };
    return { calls, fetchPage };
  };

  it.each([
    [2500, [0, 1000, 2000], 2500],
    [1000, [0, 1000], 1000],
    [0, [0], 0],
  ])('reads %i rows in pages at %j', async (count, offsets, rows) => {
    const { calls, fetchPage } = table(count);
    const read = await readPages(fetchPage, 1000);
    expect(calls).toEqual(offsets);
    expect(read.rows).toHaveLength(rows);
  });

  it('keeps the rows read before an error, and stops when a newer read takes over', async () => {
    const failing = table(2500, 1000);
    const read = await readPages(failing.fetchPage, 1000);
    expect(read.rows).toHaveLength(1000);
    expect(read.error).toEqual({ message: 'boom' });
    const superseded = table(2500);
    const stopped = await readPages(superseded.fetchPage, 1000, () => false);
    expect(stopped).toMatchObject({ stopped: true });
    expect(superseded.calls).toEqual([0]);
  });
});

describe('shared-folder browser', () => {
  it('makes one breadcrumb level per segment of the open path', () => {
    expect(breadcrumbLevels('')).toEqual([]);
    expect(breadcrumbLevels('Sets/Bachata/2026')).toEqual([
      { path: 'Sets', name: 'Sets' },
      { path: 'Sets/Bachata', name: 'Bachata' },
      { path: 'Sets/Bachata/2026', name: '2026' },
    ]);
  });

  it.each([
    ['/home/dj/Música/', 'Música'],
    ['C:\\', 'C:'],
    ['D:\\Sets\\Salsa', 'Salsa'],
    ['///', 'Música'],
    ['/home/dj/Bachata 2026', 'Bachata 2026'],
  ])('names the folder %j %j', (path, name) => expect(folderDisplayName(path)).toBe(name));

  const idle = { active: false, percent: 100, processed: 0, total: 0, phase: 'ready' };
  it.each([
    ['an incremental event keeps the percent and stores nothing', { processed: 40, incremental: true }, { percent: 100, processed: 40, active: true }, false, false],
    ['an event without total shows at most 95 %', { processed: 990, discovered: 1000, total: null }, { percent: 95, processed: 990 }, true, false],
    ['an event with total', { processed: 50, total: 200, batchSize: 1 }, { percent: 25, total: 200 }, true, false],
    ['the last file of a folder reloads the folders', { processed: 200, total: 200 }, { percent: 100 }, true, true],
    ['a batch reloads the folders', { processed: 10, batchSize: 10 }, { percent: 95 }, true, true],
  ])('%s', (_name, detail, progress, store, reload) => {
    const next = progressFromEvent(detail, idle);
    expect(next.progress).toMatchObject(progress);
    expect(next.store).toBe(store);
    expect(next.reloadFolders).toBe(reload);
  });

  it('captions the meter', () => {
    expect(meterCaption({ active: true, percent: 10, processed: 1200, total: 0, phase: 'syncing' }, true)).toBe(`${(1200).toLocaleString()} archivos`);
    expect(meterCaption({ active: true, percent: 10, processed: 5, total: 50, phase: 'syncing' }, true)).toBe('5 / 50 archivos');
    expect(meterCaption(idle, true)).toBe('Sincronizado');
    expect(meterCaption(idle, false)).toBe('Sin carpeta');
  });
});

describe('transfers page rows', () => {
  const row = (extra: Partial<Transfer> = {}): Transfer => ({
    id: 't1',
    track_id: 'k',
    sender_id: 'them',
    receiver_id: 'me',
    status: 'queued',
    received_bytes: 0,
    tracks: { id: 'k', owner_id: 'them', folder_id: null, source_relative_path: null, file_name: 'a.mp3', bytes: 1000 },
    ...extra,
  });
  const event = (extra: Partial<TransferProgress>): TransferProgress => ({
    transferId: 't1',
    phase: 'downloading',
    receivedBytes: 0,
    totalBytes: null,
    waiting: 0,
    active: 1,
    ...extra,
  });

  it.each([
    ['no total known', row({ tracks: null, received_bytes: 50 }), undefined, { percent: 0, total: 0, received: 50 }],
    ['more received than the total', row({ received_bytes: 1500 }), undefined, { percent: 100 }],
    ['a half rounded up', row({ received_bytes: 5 }), undefined, { percent: 1 }],
    ['live figures over the row', row({ received_bytes: 900 }), event({ receivedBytes: 0, totalBytes: 4000 }), { percent: 0, received: 0, total: 4000 }],
    ['a live total of 0 falls back to the track', row(), event({ receivedBytes: 250, totalBytes: 0 }), { percent: 25, total: 1000 }],
  ])('figures: %s', (_name, transfer, live, figures) => {
    expect(rowFigures(transfer, new Map(live ? [['t1', live]] : []))).toMatchObject(figures);
  });

  it('keeps the known figures when a cancellation reports nothing received', () => {
    let live = withProgressEvent(new Map(), event({ receivedBytes: 500, totalBytes: 1000 }));
    live = withProgressEvent(live, event({ phase: 'cancelled', receivedBytes: 0, totalBytes: null }));
    expect(live.get('t1')).toMatchObject({ phase: 'cancelled', receivedBytes: 500, totalBytes: 1000 });
    const first = withProgressEvent(new Map(), event({ phase: 'cancelled', receivedBytes: 0 }));
    expect(first.get('t1')?.receivedBytes).toBe(0);
  });

  // A download reports every 16 KiB: the page takes a burst as one update,
  // each transfer left with its last figures.
  it('takes a burst of progress events as one update, in order', () => {
    vi.useFakeTimers();
    try {
      let live: LiveProgress = new Map();
      const updates: number[] = [];
      const batcher = batchEvery<TransferProgress>(100, (events) => {
        updates.push(events.length);
        live = withProgressEvents(live, events);
      });
      for (let i = 1; i <= 4000; i += 1) batcher.push(event({ receivedBytes: i * 16384, totalBytes: 4000 * 16384 }));
      batcher.push(event({ transferId: 't2', receivedBytes: 7 }));
      batcher.push(event({ phase: 'cancelled', receivedBytes: 0, totalBytes: null }));
      expect(updates).toEqual([]);
      vi.advanceTimersByTime(100);
      expect(updates).toEqual([4002]);
      expect(live.get('t1')).toMatchObject({ phase: 'cancelled', receivedBytes: 4000 * 16384 });
      expect(live.get('t2')?.receivedBytes).toBe(7);

      batcher.push(event({ receivedBytes: 1 }));
      batcher.stop();
      vi.advanceTimersByTime(1000);
      expect(updates).toEqual([4002]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('lets a live phase decide the text, the filter and the waiting count', () => {
    const waiting = row({ status: 'waiting' });
    expect(statusText(phaseOf(waiting, new Map()))).toBe('En espera — el otro DJ está desconectado');
    expect(waitingCount([waiting, row({ id: 't2', receiver_id: 'other', sender_id: 'me' })], 'me', new Map())).toBe(1);
    const live = new Map([['t1', event({ phase: 'downloading' })]]);
    expect(phaseOf(waiting, live)).toBe('downloading');
    expect(waitingCount([waiting], 'me', live)).toBe(0);
    expect(matchesFilter('downloading', 'active')).toBe(true);
    expect(matchesFilter('waiting', 'queued')).toBe(true);
    expect(matchesFilter('waiting', 'active')).toBe(false);
    expect(matchesFilter('failed', 'failed')).toBe(true);
  });
});

describe('administration rules', () => {
  const member = (role: string, status = 'active', id = 'm'): AdminMember => ({
    id,
    role,
    status,
    artist_name: 'X',
    email: null,
    professional_link: null,
    photo_url: null,
  });
  const labels = (target: AdminMember) => memberActions(target, { id: 'me' }).map((action) => action.label);

  it.each([
    ['the owner', member('owner'), []],
    ['the signed-in member', member('admin', 'active', 'me'), []],
    ['a DJ', member('dj'), ['Hacer Admin', 'Hacer Moderador', 'Suspender']],
    ['a moderator', member('moderator'), ['Hacer Admin', 'Quitar Moderador', 'Suspender']],
    ['an admin', member('admin'), ['Quitar Admin', 'Hacer Moderador', 'Suspender']],
    ['a pending DJ', member('dj', 'pending'), ['Reactivar', 'Hacer Admin', 'Hacer Moderador', 'Suspender']],
    ['a suspended DJ', member('dj', 'suspended'), ['Reactivar', 'Hacer Admin', 'Hacer Moderador', 'Suspender']],
  ])('offers on the line of %s: %j', (_name, target, expected) => expect(labels(target)).toEqual(expected));

  it('sends the role the buttons name', () => {
    const roles = memberActions(member('moderator'), { id: 'me' }).flatMap((action) => (action.kind === 'role' ? [action.role] : []));
    expect(roles).toEqual(['admin', 'dj']);
  });

  it('writes the notes, states and counts', () => {
    expect(reviewNote('active', 'Selvras')).toBe('Autorizado desde el panel de Admin por Selvras');
    expect(reviewNote('suspended', 'Selvras')).toBe('Estado suspended asignado por Selvras');
    const request = { request_id: 'r', artist_name: 'a', created_at: '', changed_files: 12, failure_message: null };
    expect(refreshStateText({ ...request, status: 'completed' })).toBe('12 cambios publicados');
    expect(refreshStateText({ ...request, status: 'pending' })).toBe('En espera del DJ');
    expect(refreshStateText({ ...request, status: 'failed' })).toBe('Error');
    expect(refreshStateText({ ...request, status: 'failed', failure_message: 'sin disco' })).toBe('sin disco');
    expect(removalNotice({ deleted_tracks: 3 })).toBe(
      'Carpeta eliminada y verificada. 3 archivos, 0 ofertas y 0 transferencias relacionadas fueron retirados.',
    );
  });
});

describe('rooms rules', () => {
  const dj = (id: string, artist_name: string) => ({ id, artist_name, email: null, role: 'dj', status: 'active', photo_url: null });
  it('lets group owners and moderators, and site administrators who are not members, moderate', () => {
    const members = [{ group_id: 'g', user_id: 'a', member_role: 'owner' }, { group_id: 'g', user_id: 'b', member_role: 'member' }];
    expect(mayModerate({ id: 'a', role: 'dj' }, members)).toBe(true);
    expect(mayModerate({ id: 'b', role: 'dj' }, members)).toBe(false);
    expect(mayModerate({ id: 'z', role: 'admin' }, members)).toBe(true);
    expect(mayModerate({ id: 'z', role: 'moderator' }, members)).toBe(false);
  });

  it('offers the directory\'s DJs who are not members, by name', () => {
    const directory = [dj('c', 'Cora'), dj('a', 'Ana'), dj('b', 'Bea')];
    expect(addableDjs(directory, [{ group_id: 'g', user_id: 'b', member_role: 'member' }]).map((entry) => entry.id)).toEqual(['a', 'c']);
    expect(addableDjs([dj('b', 'Bea')], [{ group_id: 'g', user_id: 'b', member_role: 'member' }])).toEqual([]);
  });
});

describe('profile photos', () => {
  it.each([
    ['/home/dj/Foto.PNG', 'png', 'image/png'],
    ['C:\\fotos\\yo.webp', 'webp', 'image/webp'],
    ['/x/retrato.jpeg', 'jpeg', 'image/jpeg'],
    ['/x.d/sin-punto', 'jpg', 'image/jpeg'],
    ['/x/vacio.', 'jpg', 'image/jpeg'],
  ])('stores %j under %j as %j', (path, extension, type) => {
    expect(photoExtension(path)).toBe(extension);
    expect(photoContentType(photoExtension(path))).toBe(type);
  });

  it('finds the object a signed address names, and nothing in other addresses', () => {
    expect(signedPhotoObject('https://x.test/storage/v1/object/sign/profile-photos/u1/profile-12.png?token=abc')).toBe('u1/profile-12.png');
    expect(signedPhotoObject('https://x.test/storage/v1/object/sign/profile-photos/u1/a%20b.png?token=abc')).toBe('u1/a b.png');
    expect(signedPhotoObject('https://x.test/storage/v1/object/public/app-releases/a.exe')).toBeNull();
    expect(signedPhotoObject('https://x.test/storage/v1/object/sign/profile-photos/?token=abc')).toBeNull();
  });
});
