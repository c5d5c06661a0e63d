// What a signed-in member with an active profile sees: the sidebar, the top
// bar, the page, the right rail and the player, and the invisible workers
// that keep the member's library, transfers and presence going.
import type { Session } from '@supabase/supabase-js';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { Avatar, BrandMark, RoleBadge } from '../components/common';
import { ADMIN_NAV_ITEM, NAV_ITEMS, PRESENCE_WINDOW_MS, THEME_KEY, type PageLabel } from '../core/constants';
import { env } from '../core/env';
import { friendlyError } from '../core/format';
import { isAdministrator, type Profile, type Track } from '../core/types';
import type { BackgroundServiceStatus } from '../native/commands';
import { LibrarySyncWorker } from '../library/LibrarySyncWorker';
import { PAGES } from '../pages';
import type { PageProps, SearchRequest } from '../pages/types';
import { DownloadResumer, OfferResponder, TransferProgressWriter } from '../transfers/workers';
import { BackgroundRuntimeLock, ChartRefreshWorker, PresenceKeeper } from '../workers/background';
import { playableFor, startDownloadFlow } from './actions';
import { CompletedCounter } from './badge';
import { DashboardRail } from './DashboardRail';
import { useLiveReload } from './live';
import { PlayerDock, type PlaybackSelection } from './PlayerDock';

export interface AppShellProps {
  session: Session;
  profile: Profile;
  refreshProfile: () => Promise<void>;
}

const DIRECTORY_PERIOD_MS = 60_000;
const ONLINE_PERIOD_MS = 15_000;
const BADGE_PERIOD_MS = 30_000;

const NOT_AVAILABLE = 'not available yet';

export function AppShell({ session, profile, refreshProfile }: AppShellProps) {
  const userId = session.user.id;
  const [page, setPage] = useState<PageLabel>('Search');
  const [theme, setTheme] = useState<'light' | 'dark'>(() => (env.storage.getItem(THEME_KEY) === 'dark' ? 'dark' : 'light'));
  const [directory, setDirectory] = useState<Profile[]>([]);
  const [online, setOnline] = useState<ReadonlySet<string>>(new Set());
  const [djToOpen, setDjToOpen] = useState<Profile | null>(null);
  const [searchRequest, setSearchRequest] = useState<SearchRequest | null>(null);
  const [selection, setSelection] = useState<PlaybackSelection | null>(null);
  const [playerMessage, setPlayerMessage] = useState('');
  const [serviceStatus, setServiceStatus] = useState<BackgroundServiceStatus | null>(null);
  const [completed, setCompleted] = useState(0);
  const [p2pNotice, setP2pNotice] = useState('');
  const playCounter = useRef(0);
  const counter = useRef(new CompletedCounter());
  const workspace = useRef<HTMLDivElement>(null);
  const administrator = isAdministrator(profile);

  useEffect(() => {
    document.documentElement.dataset.theme = theme;
    env.storage.setItem(THEME_KEY, theme);
  }, [theme]);

  useLiveReload(
    () =>
      void env.backend
        .from('profiles')
        .select('*')
        .eq('status', 'active')
        .order('artist_name')
        .then(({ data, error }) => setDirectory(error ? [] : ((data as Profile[] | null) ?? []))),
    DIRECTORY_PERIOD_MS,
    'active-dj-directory',
    [{ table: 'profiles' }],
    [profile.updated_at],
  );

  useLiveReload(
    () =>
      void env.backend
        .from('dj_presence')
        .select('user_id')
        .gt('last_seen_at', new Date(env.now() - PRESENCE_WINDOW_MS).toISOString())
        .then(({ data, error }) =>
          setOnline(new Set(error ? [] : ((data as Array<{ user_id: string }> | null) ?? []).map((row) => row.user_id))),
        ),
    ONLINE_PERIOD_MS,
    'live-dj-presence',
    [{ table: 'dj_presence' }],
    [],
  );

  useLiveReload(
    () =>
      void env.backend
        .from('transfers')
        .select('id, status')
        .eq('receiver_id', userId)
        .order('requested_at', { ascending: false })
        .limit(200)
        .then(({ data, error }) => {
          if (error) return;
          const count = counter.current.observe((data as Array<{ id: string; status: string }> | null) ?? []);
          if (count > 0) setCompleted((value) => value + count);
        }),
    BADGE_PERIOD_MS,
    `completed-badge-${userId}`,
    [{ table: 'transfers', filter: `receiver_id=eq.${userId}` }],
    [userId],
  );

  useEffect(() => {
    if (page === 'Transfers' && completed > 0) setCompleted(0);
  }, [page, completed]);

  useEffect(() => {
    env.invoke('set_transfer_badge', { count: completed }).catch(() => undefined);
  }, [completed]);

  // The peer-to-peer service may not be part of this build yet: the shell
  // says so once and keeps working.
  useEffect(() => {
    env.invoke('p2p_start').then(
      () => setP2pNotice(''),
      (error) => {
        const text = friendlyError(error);
        if (text.includes(NOT_AVAILABLE)) setP2pNotice('Transferencias P2P todavía no disponibles en esta versión');
      },
    );
  }, [userId]);

  useEffect(() => {
    workspace.current?.scrollTo({ top: 0 });
  }, [page]);

  const onStatus = useCallback((status: BackgroundServiceStatus) => setServiceStatus(status), []);

  const openDjBrowser = useCallback((dj: Profile) => {
    setDjToOpen(dj);
    setPage('Browser for files');
  }, []);

  const requestSearch = useCallback((text: string) => {
    const query = text.trim();
    if (query === '') return;
    setSearchRequest({ id: env.uuid(), query });
    setPage('Search');
  }, []);

  const playTrack = useCallback(
    (track: Track) => {
      playCounter.current += 1;
      const playbackId = playCounter.current;
      setPlayerMessage('');
      setSelection(null);
      playableFor(userId, track).then(
        (found) => {
          if (playCounter.current === playbackId) setSelection({ track: found.track, path: found.path, playbackId });
        },
        (error) => {
          if (playCounter.current === playbackId) setPlayerMessage(friendlyError(error));
        },
      );
    },
    [userId],
  );

  const startDownload = useCallback(
    (track: Track) => {
      setPlayerMessage('');
      if (track.owner_id === userId) return;
      setPage('Transfers');
      startDownloadFlow(userId, track).then(
        (notice) => {
          if (notice) setPlayerMessage(notice);
        },
        (error) => setPlayerMessage(friendlyError(error)),
      );
    },
    [userId],
  );

  const pageProps: PageProps = useMemo(
    () => ({
      session,
      userId,
      profile,
      refreshProfile,
      directory,
      online,
      djToOpen,
      searchRequest,
      playTrack,
      startDownload,
      requestSearch,
      openDjBrowser,
    }),
    [session, userId, profile, refreshProfile, directory, online, djToOpen, searchRequest, playTrack, startDownload, requestSearch, openDjBrowser],
  );

  const navItems = administrator ? [...NAV_ITEMS, ADMIN_NAV_ITEM] : NAV_ITEMS;
  const Page = PAGES[page];
  const focus = page === 'Search' ? ' discover-focus search-focus' : page === 'Charts' ? ' charts-focus' : '';
  const connected = serviceStatus?.connected === true;

  return (
    <main className={`app-shell${focus}`}>
      <BackgroundRuntimeLock />
      <PresenceKeeper session={session} onStatus={onStatus} />
      <TransferProgressWriter userId={userId} />
      <DownloadResumer userId={userId} />
      <OfferResponder userId={userId} />
      <LibrarySyncWorker userId={userId} />
      <ChartRefreshWorker enabled />

      <nav className="sidebar">
        <BrandMark />
        <div className="verified-card">
          <Avatar profile={profile} />
          <strong>
            {profile.artist_name}
            <RoleBadge role={profile.role} />
          </strong>
        </div>
        <div className="nav">
          {navItems.map((item) => (
            <button
              key={item.label}
              type="button"
              className={[
                page === item.label ? 'active' : '',
                item.label === 'Browser for files' ? 'browser-nav' : '',
                item.label === 'Search' ? 'search-nav' : '',
                item.label === 'Charts' ? 'charts-nav' : '',
              ]
                .filter(Boolean)
                .join(' ')}
              onClick={() => {
                if (item.label === 'Browser for files') setDjToOpen(null);
                setPage(item.label);
              }}
            >
              <span className="nav-icon">{item.icon}</span>
              {item.label}
            </button>
          ))}
        </div>
        <div className="sidebar-user">
          <Avatar profile={profile} />
          <div>
            <strong>{profile.artist_name}</strong>
            <small>{profile.email ?? session.user.email}</small>
          </div>
          <button type="button" className="secondary" onClick={() => void env.backend.auth.signOut()}>
            Salir
          </button>
        </div>
      </nav>

      <div className="workspace" ref={workspace}>
        <header className="topbar">
          <strong>{page}</strong>
          <div className="topbar-actions">
            {p2pNotice && <span className="pill native-unavailable">{p2pNotice}</span>}
            <span
              className={connected ? 'connection-live' : 'connection-reconnecting'}
              title={serviceStatus?.lastError ?? undefined}
            >
              {connected ? '● Conectado · compartiendo en segundo plano' : '● Reconectando automáticamente…'}
            </span>
            <button
              type="button"
              className="theme-toggle"
              title={theme === 'light' ? 'Modo oscuro' : 'Modo claro'}
              aria-label={theme === 'light' ? 'Activar modo oscuro' : 'Activar modo claro'}
              onClick={() => setTheme(theme === 'light' ? 'dark' : 'light')}
            >
              {theme === 'light' ? '☾ Oscuro' : '☀ Claro'}
            </button>
          </div>
        </header>
        <Page {...pageProps} />
      </div>

      <DashboardRail profile={profile} directory={directory} online={online} />
      <PlayerDock selection={selection} message={playerMessage} />
    </main>
  );
}
