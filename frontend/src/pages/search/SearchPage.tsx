// "Search": the community's catalogs searched at once, one tab per search,
// paged by cursor as the result list scrolls.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { RoleBadge } from '../../components/common';
import { EDIT_TYPES, FEATURED_GENRES, MEDIA_FORMATS } from '../../core/constants';
import { env } from '../../core/env';
import { formatBytes, friendlyError } from '../../core/format';
import type { Profile } from '../../core/types';
import type { PageProps, SearchRequest } from '../types';
import {
  cleanQuery,
  displayName,
  loadSearchSession,
  mergeResultPage,
  ownerIdsFor,
  readResultPage,
  saveSearchSession,
  searchArguments,
  SCROLL_MARGIN_PX,
  tabLabel,
  tabsWithRequest,
  type SearchCursor,
  type SearchRow,
  type SearchSession,
  type SearchTab,
  RESULT_ROW_PX,
  visibleRows,
} from './session';

const FOLDER_YEAR = '2026';

interface SearchParams {
  active: boolean;
  query: string;
  genre: string;
  editType: string;
  mediaFormat: string;
  folderYear: string;
  directory: Profile[];
}

interface ResultRowProps {
  row: SearchRow;
  index: number;
  owner: Profile | undefined;
  online: boolean;
  local: boolean;
  playTrack: (row: SearchRow) => void;
  startDownload: (row: SearchRow) => void;
  openDjBrowser: (dj: Profile) => void;
}

// Dates as the DJ's locale writes them, with one formatter for every row.
const dateFormat = new Intl.DateTimeFormat();

// One result, placed at its own offset in the list. Rows already shown keep
// their markup when a page is added, and each row is laid out on its own: a
// new page lays out only its own rows.
const ResultRow = memo(function ResultRow({ row, index, owner, online, local, playTrack, startDownload, openDjBrowser }: ResultRowProps) {
  const name = displayName(row);
  return (
    <div
      role="row"
      aria-rowindex={index + 2}
      className={`result-row ${online ? 'result-online' : 'result-offline'}`}
      style={{ top: `${index * RESULT_ROW_PX}px` }}
    >
      <div role="cell">
        <button
          type="button"
          className="row-play"
          aria-label={`Reproducir ${name}`}
          title={local ? 'Reproducir archivo local' : online ? 'Descargar por P2P y reproducir' : 'Agregar a Downloads; esperará al DJ'}
          onClick={() => playTrack(row)}
        >
          ▶
        </button>
      </div>
      <div role="cell" className="result-name">
        <strong title={row.source_relative_path || name}>{name}</strong>
      </div>
      <div role="cell">
        <button
          type="button"
          className="dj-cell"
          disabled={!owner}
          title={online ? 'DJ conectado' : 'DJ desconectado; la descarga quedará en espera'}
          onClick={() => owner && openDjBrowser(owner)}
        >
          {online ? '●' : '○'} {owner?.artist_name || 'DJ'} <RoleBadge role={owner?.role} />
        </button>
      </div>
      <div role="cell">{row.bpm ?? '—'}</div>
      <div role="cell">{row.musical_key || '—'}</div>
      <div role="cell">{row.audio_format || '—'}</div>
      <div role="cell">{formatBytes(Number(row.bytes))}</div>
      <div role="cell">{row.created_at ? dateFormat.format(new Date(row.created_at)) : '—'}</div>
      <div role="cell">
        <button
          type="button"
          className={`row-action${local ? ' local' : online ? ' download' : ' waiting'}`}
          disabled={local}
          onClick={() => startDownload(row)}
        >
          {local ? 'LOCAL' : online ? 'DOWNLOAD' : 'EN ESPERA'}
        </button>
      </div>
    </div>
  );
});

export function SearchPage({ directory, userId, online, openDjBrowser, playTrack, startDownload, searchRequest }: PageProps) {
  const [initial] = useState(() => {
    const session = loadSearchSession(userId);
    const tab = session.tabs.find((entry) => entry.id === session.activeTabId) ?? session.tabs[session.tabs.length - 1];
    return { session, tab };
  });
  const [session, setSession] = useState<SearchSession>(initial.session);
  const [field, setField] = useState(initial.tab.query);
  const [query, setQuery] = useState(initial.tab.query);
  const [genre, setGenre] = useState(initial.tab.genre);
  const [editType, setEditType] = useState('');
  const [mediaFormat, setMediaFormat] = useState('');
  const [folderYear, setFolderYear] = useState('');
  const [active, setActive] = useState(false);
  const [rows, setRows] = useState<SearchRow[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [loading, setLoading] = useState(false);
  const [notice, setNotice] = useState('');
  // The part of the result list on screen: scroll offset and height.
  const [view, setView] = useState({ top: 0, height: 1200 });
  const resultBox = useRef<HTMLDivElement>(null);

  const generation = useRef(0);
  const pageLoad = useRef(false);
  const loadingNow = useRef(false);
  const seen = useRef(new Set<string>());
  const shown = useRef<SearchRow[]>([]);
  const cursor = useRef<SearchCursor | null>(null);
  const more = useRef(false);

  // The DJ directory counts for a search by its content: the shell reloads
  // it every minute, and an identical list is no reason to start over.
  const directoryKey = useMemo(() => directory.map((dj) => `${dj.id}\u0001${dj.artist_name ?? ''}`).join('\u0002'), [directory]);
  const params: SearchParams = { active, query, genre, editType, mediaFormat, folderYear, directory };
  const latest = useRef(params);
  latest.current = params;

  const setLoadingBoth = (value: boolean) => {
    loadingNow.current = value;
    setLoading(value);
  };

  const runSearch = useCallback(async (search: SearchParams, after: SearchCursor | null, append: boolean, number: number) => {
    if (!search.active) {
      shown.current = [];
      setRows([]);
      more.current = false;
      setHasMore(false);
      setLoadingBoth(false);
      return;
    }
    setLoadingBoth(true);
    const cleaned = cleanQuery(search.query);
    if (cleaned === '') {
      setNotice('Escribe una búsqueda antes de consultar la red.');
      setLoadingBoth(false);
      return;
    }
    const owners = ownerIdsFor(search.directory, cleaned);
    const filters = { genre: search.genre, editType: search.editType, mediaFormat: search.mediaFormat, folderYear: search.folderYear };
    let answer: { data: unknown; error: unknown };
    try {
      answer = await env.backend.rpc('search_tracks_cursor_page', searchArguments(cleaned, owners, filters, after));
    } catch (error) {
      answer = { data: null, error };
    }
    if (number !== generation.current) return;
    if (answer.error) {
      setNotice(friendlyError(answer.error));
    } else {
      const merged = mergeResultPage(shown.current, seen.current, readResultPage(answer.data), append);
      seen.current = merged.seen;
      shown.current = merged.rows;
      cursor.current = merged.cursor;
      more.current = merged.hasMore;
      setRows(merged.rows);
      setHasMore(merged.hasMore);
      setNotice('');
    }
    setLoadingBoth(false);
    pageLoad.current = false;
  }, []);

  // A fresh search whenever what is searched changes.
  useEffect(() => {
    generation.current += 1;
    pageLoad.current = false;
    seen.current = new Set();
    cursor.current = null;
    shown.current = [];
    more.current = false;
    setRows([]);
    setHasMore(false);
    resultBox.current?.scrollTo({ top: 0 });
    setView((current) => ({ ...current, top: 0 }));
    void runSearch(latest.current, null, false, generation.current);
  }, [active, query, genre, editType, mediaFormat, folderYear, directoryKey, runSearch]);

  useEffect(() => saveSearchSession(userId, session), [userId, session]);

  // The list's height as laid out, so the first page draws only the rows
  // that fit (and the window follows when the window is resized).
  useEffect(() => {
    const element = resultBox.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() =>
      setView((current) => (current.height === element.clientHeight ? current : { ...current, height: element.clientHeight })),
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const openSearchTab = useCallback((tab: SearchTab) => {
    setSession((current) => ({ ...current, activeTabId: tab.id }));
    setField(tab.query);
    setQuery(tab.query);
    setGenre(tab.genre);
    setMediaFormat('');
    setActive(tab.query.trim() !== '');
  }, []);

  const applySearchRequest = useCallback((request: SearchRequest) => {
    setSession((current) => {
      const next = tabsWithRequest(current.tabs, request);
      return next ? { tabs: next.tabs, activeTabId: next.tab.id } : current;
    });
    const text = request.query.trim().slice(0, 200);
    if (text === '') return;
    setField(text);
    setQuery(text);
    setGenre('');
    setEditType('');
    setMediaFormat('');
    setFolderYear('');
    setActive(true);
  }, []);

  useEffect(() => {
    if (searchRequest) applySearchRequest(searchRequest);
    // A request is applied once per mount and once per new request.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [searchRequest?.id]);

  const submitSearch = () => {
    const text = field.trim();
    if (text === '') {
      setNotice('Escribe una canción, artista, versión o DJ antes de buscar.');
      setActive(false);
      shown.current = [];
      setRows([]);
      return;
    }
    const existing = session.tabs.find((tab) => tab.query === text && tab.genre === genre);
    if (existing) {
      openSearchTab(existing);
      return;
    }
    const tab: SearchTab = { id: env.uuid(), label: tabLabel(text, genre), query: text, genre };
    setSession((current) => ({ tabs: [...current.tabs, tab], activeTabId: tab.id }));
    setQuery(text);
    setActive(true);
  };

  const closeSearchTab = (id: string) => {
    if (id === 'all') return;
    const remaining = session.tabs.filter((tab) => tab.id !== id);
    setSession({ tabs: remaining, activeTabId: session.activeTabId });
    if (session.activeTabId === id) openSearchTab(remaining[remaining.length - 1]);
  };

  const followScroll = (element: HTMLElement) => {
    const next = { top: element.scrollTop, height: element.clientHeight };
    setView((current) => (current.top === next.top && current.height === next.height ? current : next));
    loadMoreResults(element);
  };

  const loadMoreResults = (element: HTMLElement) => {
    if (element.scrollTop + element.clientHeight < element.scrollHeight - SCROLL_MARGIN_PX) return;
    if (!more.current || !cursor.current || loadingNow.current || pageLoad.current) return;
    pageLoad.current = true;
    void runSearch(latest.current, cursor.current, true, generation.current);
  };

  const byId = useMemo(() => new Map(directory.map((dj) => [dj.id, dj])), [directory]);
  const count = rows.length;
  const { first, last } = visibleRows(view.top, view.height, count);

  return (
    <section className="page search-page">
      <div className="search-hero">
        <p className="eyebrow">CATÁLOGO REAL · PRIORIDAD LATINA</p>
        <h1>Search</h1>
        <p>Versiones creadas por DJs verificados, directamente desde sus carpetas compartidas.</p>
        <small>GÉNEROS PRINCIPALES</small>
        <div className="chip-row">
          {FEATURED_GENRES.map((name) => (
            <span key={name} className="chip">
              {name}
            </span>
          ))}
        </div>
        <strong>{count} resultados cargados</strong>
        <strong>{directory.length} DJs verificados</strong>
      </div>

      <div className="search-workbench panel">
        <header className="workbench-head">
          <div>
            <p className="eyebrow">BÚSQUEDA DE ARCHIVOS</p>
            <h1>Search</h1>
            <p>Cada búsqueda global conserva su pestaña. Los resultados de todos los DJs aparecen juntos.</p>
          </div>
          <span className="pill count-badge">
            {loading ? 'Buscando…' : hasMore ? `${count} cargados · continúa bajando` : `${count} resultados`}
          </span>
        </header>

        <form
          className="search-row"
          onSubmit={(event) => {
            event.preventDefault();
            submitSearch();
          }}
        >
          <input
            type="search"
            value={field}
            placeholder="Busca canciones, DJs, remixes, géneros o carpetas en toda la red…"
            aria-label="Buscar"
            onChange={(event) => setField(event.target.value)}
          />
          <button type="submit" className="primary">
            <span aria-hidden="true">⌕</span> Buscar en toda la red
          </button>
        </form>

        <div className="filter-row">
          <select aria-label="Filtrar por género" value={genre} onChange={(event) => setGenre(event.target.value)}>
            <option value="">Todos los géneros</option>
            {FEATURED_GENRES.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
          <select aria-label="Filtrar por versión" value={editType} onChange={(event) => setEditType(event.target.value)}>
            <option value="">Todas las versiones</option>
            {EDIT_TYPES.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
          <select aria-label="Filtrar por formato" value={mediaFormat} onChange={(event) => setMediaFormat(event.target.value)}>
            <option value="">Audio y video</option>
            {MEDIA_FORMATS.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
          <button
            type="button"
            className={`toggle${folderYear ? ' on' : ''}`}
            aria-pressed={folderYear !== ''}
            onClick={() => setFolderYear(folderYear ? '' : FOLDER_YEAR)}
          >
            ▣ Carpetas 2026
          </button>
        </div>

        {notice && <p className="notice danger">{notice}</p>}

        <div className="tab-strip" role="tablist">
          {session.tabs.map((tab) => (
            <span key={tab.id} className={`search-tab${tab.id === session.activeTabId ? ' active' : ''}`}>
              <button type="button" role="tab" aria-selected={tab.id === session.activeTabId} onClick={() => openSearchTab(tab)}>
                {tab.label}
              </button>
              {tab.id !== 'all' && (
                <button type="button" className="tab-close" aria-label={`Cerrar ${tab.label}`} onClick={() => closeSearchTab(tab.id)}>
                  ×
                </button>
              )}
            </span>
          ))}
        </div>

        <div className="results-toolbar">
          <strong>{count} resultados cargados</strong>
          <span>Scroll continuo · búsqueda en toda la red</span>
          <span className="legend">
            <span className="legend-online">Negro: disponible</span>
            <span className="legend-offline">Violeta: DJ desconectado</span>
          </span>
        </div>

        <div className="result-scroll" ref={resultBox} onScroll={(event) => followScroll(event.currentTarget)}>
          {rows.length === 0 ? (
            <div className="result-empty">
              <span className="empty-sign">⌕</span>
              <div>
                <h3>{active ? 'No encontramos archivos con esa búsqueda' : 'La red espera tu búsqueda'}</h3>
                <p>{active ? 'Prueba otro título, artista, versión o DJ.' : 'Escribe arriba y pulsa Buscar para consultar toda la red.'}</p>
              </div>
              <span className="result-empty-count">0 resultados</span>
            </div>
          ) : (
            <div className="result-table" role="table" aria-label="Resultados" aria-rowcount={count + 1}>
              <div className="result-head" role="row" aria-rowindex={1}>
                <div role="columnheader" aria-label="Reproducir" />
                <div role="columnheader">ARCHIVO</div>
                <div role="columnheader">DJ / ESTADO</div>
                <div role="columnheader">BPM</div>
                <div role="columnheader">KEY</div>
                <div role="columnheader">FORMATO</div>
                <div role="columnheader">TAMAÑO</div>
                <div role="columnheader">FECHA</div>
                <div role="columnheader">ACCIÓN</div>
              </div>
              {/* As tall as every loaded row; only those near the screen are drawn. */}
              <div className="result-body" role="rowgroup" style={{ height: `${count * RESULT_ROW_PX}px` }}>
                {rows.slice(first, last).map((row, offset) => {
                  const mine = row.owner_id === userId;
                  return (
                    <ResultRow
                      key={row.id}
                      row={row}
                      index={first + offset}
                      owner={byId.get(row.owner_id)}
                      online={mine || online.has(row.owner_id)}
                      local={mine && Boolean(row.folder_id) && Boolean(row.source_relative_path)}
                      playTrack={playTrack}
                      startDownload={startDownload}
                      openDjBrowser={openDjBrowser}
                    />
                  );
                })}
              </div>
            </div>
          )}
          {loading ? (
            <p className="result-foot">Buscando más resultados…</p>
          ) : (
            active &&
            rows.length > 0 &&
            !hasMore && <p className="result-foot">Todos los resultados están visibles · {rows.length.toLocaleString()} archivos</p>
          )}
        </div>
      </div>
    </section>
  );
}
