// The search page's tabs and the rules of a search, as pure functions: the
// stored tab list, opening and closing tabs, requests from other pages, the
// query clean-up and the arguments of one page of results.
import { searchSessionKey } from '../../core/constants';
import { env } from '../../core/env';
import type { Profile, Track } from '../../core/types';

export interface SearchTab {
  id: string;
  label: string;
  query: string;
  genre: string;
}

export interface SearchSession {
  tabs: SearchTab[];
  activeTabId: string;
}

export interface SearchCursor {
  relevance: number;
  created_at: string;
  id: string;
}

export type SearchRow = Track & { relevance?: number };

export interface SearchResultPage {
  items: SearchRow[];
  has_more: boolean;
  next_cursor: SearchCursor | null;
}

export const ALL_TAB: SearchTab = { id: 'all', label: 'Todos los archivos', query: '', genre: '' };
export const MAX_TABS = 20;
export const REQUEST_QUERY_LIMIT = 200;
export const PAGE_LIMIT = 100;
export const SCROLL_MARGIN_PX = 180;
// The result list draws only the rows near what is on screen: every row is
// this tall, and this many more are drawn above and below.
export const RESULT_ROW_PX = 48;
export const RESULT_OVERSCAN = 10;

// The genre "Típico" is stored by the catalog under its long name.
const TIPICO = 'Típico';
const TIPICO_STORED = 'Música Típica';

export const defaultSession = (): SearchSession => ({ tabs: [{ ...ALL_TAB }], activeTabId: ALL_TAB.id });

// The "all" tab first, then the newest of the others, at most 20 in all.
export function cutTabs(tabs: SearchTab[]): SearchTab[] {
  const all = tabs.find((tab) => tab.id === ALL_TAB.id) ?? { ...ALL_TAB };
  const others = tabs.filter((tab) => tab.id !== ALL_TAB.id);
  return [all, ...others.slice(Math.max(0, others.length - (MAX_TABS - 1)))];
}

export function parseSearchSession(text: string | null): SearchSession {
  let stored: unknown;
  try {
    stored = JSON.parse(text ?? '');
  } catch {
    return defaultSession();
  }
  if (!stored || typeof stored !== 'object') return defaultSession();
  const record = stored as { tabs?: unknown; activeTabId?: unknown };
  const kept: SearchTab[] = [];
  if (Array.isArray(record.tabs)) {
    for (const entry of record.tabs) {
      if (!entry || typeof entry !== 'object') continue;
      const tab = entry as Record<string, unknown>;
      if (typeof tab.id !== 'string' || typeof tab.query !== 'string' || typeof tab.genre !== 'string') continue;
      kept.push({
        id: tab.id,
        label: typeof tab.label === 'string' ? tab.label : String(tab.label ?? ''),
        query: tab.query,
        genre: tab.genre === TIPICO_STORED ? TIPICO : tab.genre,
      });
    }
  }
  const tabs = cutTabs(kept);
  const wanted = record.activeTabId === undefined || record.activeTabId === null ? '' : String(record.activeTabId);
  const activeTabId = tabs.some((tab) => tab.id === wanted) ? wanted : tabs[tabs.length - 1].id;
  return { tabs, activeTabId };
}

// The member's own tabs on this computer.
export function loadSearchSession(userId: string): SearchSession {
  try {
    return parseSearchSession(env.storage.getItem(searchSessionKey(userId)));
  } catch {
    return defaultSession();
  }
}

export function saveSearchSession(userId: string, session: SearchSession): void {
  try {
    env.storage.setItem(searchSessionKey(userId), JSON.stringify(session));
  } catch {
    // A full or unavailable storage only loses the tabs of the next start.
  }
}

export function tabLabel(query: string, genre: string): string {
  return genre ? `${query} · ${genre}` : query;
}

// The tab list after a request from another page: a tab of its own (by the
// request's id) at the end, the list cut as when loading.
export function tabsWithRequest(tabs: SearchTab[], request: { id: string; query: string }): { tabs: SearchTab[]; tab: SearchTab } | null {
  const query = request.query.trim().slice(0, REQUEST_QUERY_LIMIT);
  if (query === '') return null;
  const tab: SearchTab = { id: request.id, label: query, query, genre: '' };
  return { tabs: cutTabs([...tabs.filter((entry) => entry.id !== request.id), tab]), tab };
}

// The query as sent: the characters the backend's old text filters could
// not take become spaces. The backend binds the query as a value either way;
// this only keeps the member's results the same.
export function cleanQuery(query: string): string {
  return query.replace(/[%(),]/g, ' ').trim();
}

// The DJs whose name holds the query: their files rank first.
export function ownerIdsFor(directory: Pick<Profile, 'id' | 'artist_name'>[], cleaned: string): string[] {
  const needle = cleaned.toLowerCase();
  return directory.filter((dj) => (dj.artist_name ?? '').toLowerCase().includes(needle)).map((dj) => dj.id);
}

export interface SearchFilters {
  genre: string;
  editType: string;
  mediaFormat: string;
  folderYear: string;
}

export function searchArguments(
  cleaned: string,
  ownerIds: string[],
  filters: SearchFilters,
  cursor: SearchCursor | null,
): Record<string, unknown> {
  return {
    p_query: cleaned,
    p_genre: filters.genre === TIPICO ? TIPICO_STORED : filters.genre || null,
    p_owner_ids: ownerIds,
    p_edit_type: filters.editType || null,
    p_media_format: filters.mediaFormat || null,
    p_folder_year: filters.folderYear || null,
    p_cursor_relevance: cursor ? cursor.relevance : null,
    p_cursor_created_at: cursor ? cursor.created_at : null,
    p_cursor_id: cursor ? cursor.id : null,
    p_limit: PAGE_LIMIT,
  };
}

// The procedure's answer, read leniently: an absent answer is an empty last
// page and items that are not a list count as none.
export function readResultPage(data: unknown): SearchResultPage {
  if (!data || typeof data !== 'object') return { items: [], has_more: false, next_cursor: null };
  const page = data as Partial<SearchResultPage>;
  const cursor = page.next_cursor && typeof page.next_cursor === 'object' ? page.next_cursor : null;
  return { items: Array.isArray(page.items) ? page.items : [], has_more: page.has_more === true, next_cursor: cursor };
}

// One page merged into the rows shown: rows already seen are dropped, so the
// count is of distinct ids.
export function mergeResultPage(
  rows: SearchRow[],
  seen: Set<string>,
  page: SearchResultPage,
  append: boolean,
): { rows: SearchRow[]; seen: Set<string>; cursor: SearchCursor | null; hasMore: boolean } {
  const known = append ? new Set(seen) : new Set<string>();
  const fresh: SearchRow[] = [];
  for (const row of page.items) {
    if (!row || typeof row.id !== 'string' || known.has(row.id)) continue;
    known.add(row.id);
    fresh.push(row);
  }
  return {
    rows: append ? [...rows, ...fresh] : fresh,
    seen: known,
    cursor: page.next_cursor,
    hasMore: page.has_more && page.next_cursor !== null,
  };
}

export function displayName(row: Pick<Track, 'file_name' | 'title' | 'version'>): string {
  if (row.file_name) return row.file_name;
  return [row.title, row.version].filter((part) => part && part.trim() !== '').join(' · ');
}

// The rows of the result list to draw, [first, last), for a list scrolled to
// `scrollTop` showing `height` pixels; rows outside stand as empty space.
export function visibleRows(scrollTop: number, height: number, total: number): { first: number; last: number } {
  const top = Math.max(0, Math.floor(scrollTop / RESULT_ROW_PX) - RESULT_OVERSCAN);
  const bottom = Math.ceil((Math.max(0, scrollTop) + Math.max(0, height)) / RESULT_ROW_PX) + RESULT_OVERSCAN;
  const last = Math.min(total, bottom);
  return { first: Math.min(top, last), last };
}
