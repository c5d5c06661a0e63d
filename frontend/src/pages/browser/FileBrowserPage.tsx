// "Browser for files": other DJs' shared folders level by level, downloads
// from them, and the member's own download folder, authorised folders and
// sync meter.
import { useCallback, useEffect, useRef, useState } from 'react';

import { Avatar, EmptyState, RoleBadge } from '../../components/common';
import {
  downloadRootKey,
  EVENT_DOWNLOAD_ROOT_CHANGED,
  EVENT_FILE_SYNCED,
  EVENT_INDEX_PROGRESS,
  EVENT_SYNC_STATUS,
  SMALL_PAGE_SIZE,
} from '../../core/constants';
import { env } from '../../core/env';
import { formatBytes, friendlyError } from '../../core/format';
import type { MusicFolder, Profile } from '../../core/types';
import { readSyncProgress, writeSyncProgress, type SyncProgress } from '../../library/progress';
import { requestFromSender } from '../../shell/actions';
import { downloadTrack, ensureDownloadFolder, type TrackDownloadJob } from '../../transfers/download';
import { authorizeMusicFolder, loadEnabledFolders, pickOneFolder } from '../folders';
import { readPages, useRequestCounter, type PageAnswer } from '../paging';
import type { PageProps } from '../types';
import {
  breadcrumbLevels,
  countText,
  meterCaption,
  progressFromEvent,
  type ProgressDetail,
  type SharedDirectory,
  type SharedRoot,
} from './browser';

const ROOTS_REFRESH_MS = 60_000;

type SharedFile = TrackDownloadJob;

const rpcPage = <T,>(name: string, args: Record<string, unknown>) =>
  env.backend.rpc(name, args) as unknown as PromiseLike<PageAnswer<T>>;

// Every page of one of the backend's paged listings.
const readListing = <T,>(name: string, args: Record<string, unknown>, shown?: (rows: T[]) => boolean) =>
  readPages<T>((offset, size) => rpcPage<T>(name, { ...args, page_offset: offset, page_limit: size }), SMALL_PAGE_SIZE, shown);

const readRoots = (djId: string, shown?: (rows: SharedRoot[]) => boolean) =>
  readListing('get_shared_folder_roots_page', { target_user: djId }, shown);

// Shows the rows read so far while the read is still the newest; a newer one
// stops it.
const showWhile =
  <T,>(current: () => boolean, show: (rows: T[]) => void) =>
  (rows: T[]) => {
    if (!current()) return false;
    show([...rows]);
    return true;
  };

export function FileBrowserPage({ userId, directory, djToOpen }: PageProps) {
  const [selected, setSelected] = useState(djToOpen?.id ?? '');
  const [opened, setOpened] = useState('');
  const [roots, setRoots] = useState<SharedRoot[]>([]);
  const [openFolder, setOpenFolder] = useState('');
  const [openPath, setOpenPath] = useState('');
  const [subfolders, setSubfolders] = useState<SharedDirectory[]>([]);
  const [files, setFiles] = useState<SharedFile[]>([]);
  const [loading, setLoading] = useState(false);
  const [notice, setNotice] = useState('');
  const [downloading, setDownloading] = useState('');
  const [ownFolders, setOwnFolders] = useState<MusicFolder[]>([]);
  const [downloadRoot, setDownloadRoot] = useState(() => env.storage.getItem(downloadRootKey(userId)) ?? '');
  const [progress, setProgress] = useState<SyncProgress>(() => readSyncProgress(userId));
  const requests = useRequestCounter();
  const progressRef = useRef(progress);
  progressRef.current = progress;

  const loadOwnFolders = useCallback(async () => setOwnFolders(await loadEnabledFolders(userId)), [userId]);

  const clearListings = () => {
    setOpened('');
    setRoots([]);
    setOpenFolder('');
    setOpenPath('');
    setSubfolders([]);
    setFiles([]);
  };

  const selectBrowserDj = (id: string) => {
    requests.bump();
    setSelected(id);
    clearListings();
    setNotice('');
  };

  // A DJ handed by the shell (from a search row) is selected, not opened.
  useEffect(() => {
    if (!djToOpen) return;
    requests.bump();
    setSelected(djToOpen.id);
    clearListings();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [djToOpen]);

  useEffect(() => {
    void loadOwnFolders();
    const mine = (event: Event) => {
      const detail = (event as CustomEvent).detail as (ProgressDetail & { phase?: string; progress?: SyncProgress }) | null;
      return detail && detail.userId === userId ? detail : null;
    };
    const onStatus = (event: Event) => {
      const detail = mine(event);
      if (!detail) return;
      if (detail.progress) setProgress(detail.progress);
      else if (detail.phase === 'syncing') setProgress((current) => ({ ...current, active: true }));
      if (detail.phase === 'ready') void loadOwnFolders();
    };
    const onFileProgress = (event: Event) => {
      const detail = mine(event);
      if (!detail) return;
      const next = progressFromEvent(detail, progressRef.current);
      if (next.reloadFolders) void loadOwnFolders();
      setProgress(next.progress);
      if (next.store) writeSyncProgress(userId, next.progress);
    };
    const onDownloadRoot = (event: Event) => {
      const detail = (event as CustomEvent).detail as { path?: string } | null;
      setDownloadRoot(detail?.path ?? '');
    };
    window.addEventListener(EVENT_SYNC_STATUS, onStatus);
    window.addEventListener(EVENT_FILE_SYNCED, onFileProgress);
    window.addEventListener(EVENT_INDEX_PROGRESS, onFileProgress);
    window.addEventListener(EVENT_DOWNLOAD_ROOT_CHANGED, onDownloadRoot);
    return () => {
      window.removeEventListener(EVENT_SYNC_STATUS, onStatus);
      window.removeEventListener(EVENT_FILE_SYNCED, onFileProgress);
      window.removeEventListener(EVENT_INDEX_PROGRESS, onFileProgress);
      window.removeEventListener(EVENT_DOWNLOAD_ROOT_CHANGED, onDownloadRoot);
    };
  }, [userId, loadOwnFolders]);

  // While a DJ is opened, the folder tiles are read again every minute.
  useEffect(() => {
    if (!opened) return;
    let dropped = false;
    const timer = window.setInterval(() => {
      void readRoots(opened, () => !dropped).then(({ rows, error, stopped }) => {
        if (!dropped && !error && !stopped) setRoots(rows);
      });
    }, ROOTS_REFRESH_MS);
    return () => {
      dropped = true;
      window.clearInterval(timer);
    };
  }, [opened]);

  const openDjShares = async (id: string) => {
    selectBrowserDj(id);
    const current = requests.next();
    setLoading(true);
    const { error } = await readRoots(id, showWhile(current, setRoots));
    if (!current()) return;
    if (error) setNotice(friendlyError(error));
    else {
      setOpened(id);
      setNotice('');
    }
    setLoading(false);
  };

  const openSharedDirectory = async (folderId: string, path: string) => {
    const current = requests.next();
    setOpenFolder(folderId);
    setOpenPath(path);
    setLoading(true);
    setSubfolders([]);
    setFiles([]);
    setNotice('');
    let failure: unknown = null;
    const children = await readListing(
      'get_shared_directory_children_page',
      { target_folder: folderId, target_parent: path },
      showWhile(current, setSubfolders),
    );
    if (children.stopped) return;
    failure = children.error;
    if (!failure) {
      const listed = await readListing(
        'get_shared_directory_files',
        { target_folder: folderId, target_directory: path },
        showWhile(current, setFiles),
      );
      if (listed.stopped) return;
      failure = listed.error;
    }
    if (!current()) return;
    setNotice(failure ? friendlyError(failure) : '');
    setLoading(false);
  };

  const downloadSharedFile = async (file: SharedFile) => {
    setDownloading(file.track_id);
    setNotice('');
    try {
      if (file.p2p_ticket) {
        await downloadTrack(userId, file);
        setNotice('Descarga completada y compartida automáticamente desde tu nueva ubicación.');
      } else {
        // Nothing offered yet: the request waits until the DJ's computer
        // prepares the file, as a download from Search does.
        await ensureDownloadFolder(userId, true);
        setNotice(await requestFromSender(userId, file));
      }
    } catch (error) {
      setNotice(friendlyError(error));
    } finally {
      setDownloading('');
    }
  };

  const chooseDownloadFolder = async () => {
    let path: string | null;
    try {
      path = await pickOneFolder('Carpeta de descargas de Selvras');
    } catch (error) {
      setNotice(friendlyError(error));
      return;
    }
    if (!path) return;
    env.storage.setItem(downloadRootKey(userId), path);
    setDownloadRoot(path);
    try {
      const { data, error } = await env.backend.from('music_folders').select('local_path').eq('owner_id', userId).eq('enabled', true);
      if (error) throw error;
      const roots = [...new Set([...((data as Array<{ local_path: string }> | null) ?? []).map((row) => row.local_path), path])];
      await env.invoke('p2p_start');
      await env.invoke('p2p_configure_paths', { authorizedRoots: roots, downloadRoot: path });
      setNotice('Carpeta de descargas guardada permanentemente.');
    } catch (error) {
      setNotice(friendlyError(error));
    }
  };

  const authorize = () =>
    void authorizeMusicFolder(
      userId,
      'Carpeta autorizada. Selvras la indexará y vigilará automáticamente en segundo plano.',
      setNotice,
      async () => {
        setProgress(readSyncProgress(userId));
        await loadOwnFolders();
      },
    );

  const selectedDj: Profile | undefined = directory.find((dj) => dj.id === selected);
  const showTiles = opened !== '' && opened === selected && roots.length > 0;
  const openRoot = roots.find((root) => root.folder_id === openFolder);
  const levels = breadcrumbLevels(openPath);
  const hasFolders = ownFolders.length > 0;
  const percent = hasFolders ? progress.percent : 0;

  let pane: React.ReactNode = null;
  if (!loading) {
    if (!selected) pane = <EmptyState title="Selecciona un DJ" body="No se carga ningún catálogo automáticamente." />;
    else if (opened !== selected)
      pane = (
        <EmptyState
          title="Doble clic para explorar"
          body={`Doble clic sobre ${selectedDj?.artist_name || 'el DJ'} para solicitar solamente la lista de carpetas compartidas.`}
        />
      );
    else if (roots.length === 0)
      pane = (
        <EmptyState
          title="No hay carpetas autorizadas"
          body={selected === userId ? 'Autoriza una carpeta desde arriba para comenzar.' : 'Este DJ todavía no ha autorizado una carpeta compartida.'}
        />
      );
  }

  return (
    <section className="page browser-page">
      <header className="page-head">
        <div>
          <p className="eyebrow">CARPETAS PUBLICADAS · RUTAS PRIVADAS PROTEGIDAS</p>
          <h1>Browser for files</h1>
          <p>Selecciona un DJ, abre una carpeta compartida y descarga sus versiones disponibles.</p>
        </div>
      </header>
      {notice && <p className="notice">{notice}</p>}

      <div className="transfer-lines">
        <div className="panel transfer-line">
          <span className="line-icon">↓</span>
          <div>
            <small className="eyebrow">DOWNLOAD · CARPETA DE DESTINO</small>
            <strong>{downloadRoot || 'No seleccionada'}</strong>
            <p>Las descargas completadas se comparten automáticamente desde esta ubicación.</p>
          </div>
          <button type="button" className="secondary" onClick={() => void chooseDownloadFolder()}>
            Seleccionar carpeta
          </button>
        </div>
        <div className="panel transfer-line">
          <span className="line-icon">↑</span>
          <div>
            <small className="eyebrow">UPLOAD · CARPETAS COMPARTIDAS · SINCRONIZACIÓN EN SEGUNDO PLANO</small>
            <strong>{ownFolders.length} autorizadas</strong>
            <p>{hasFolders ? ownFolders.map((folder) => folder.display_name).join(', ') : 'Ninguna carpeta autorizada'}</p>
          </div>
          <div className="sync-meter">
            <strong>{hasFolders ? `${progress.percent}%` : '—'}</strong>
            <small>{meterCaption(progress, hasFolders)}</small>
            <span className="meter-bar">
              <span style={{ width: `${percent}%` }} />
            </span>
          </div>
          <button type="button" className="primary" onClick={authorize}>
            ＋ Autorizar carpeta
          </button>
        </div>
      </div>

      {hasFolders && (
        <div className="panel own-folders">
          <p className="eyebrow">ESTADO DE CARPETAS COMPARTIDAS</p>
          <h2>Carpetas autorizadas</h2>
          <p className="muted">Solamente el administrador protegido puede ocultar o remover una carpeta publicada.</p>
          <ul className="own-folder-list">
            {ownFolders.map((folder) => (
              <li key={folder.id}>
                <span className="folder-sign">▣</span>
                <div>
                  <strong>{folder.display_name}</strong>
                  <small>
                    {countText(folder.reported_file_count)} archivos encontrados · {countText(folder.ready_file_count)} listos ·{' '}
                    {folder.browser_visible === false ? 'oculta por el administrador protegido' : 'visible en Browser Files'}
                  </small>
                </div>
                <span className={folder.indexing_state === 'ready' ? 'state-ready' : 'state-updating'}>
                  {folder.indexing_state === 'ready' ? 'Sincronizada' : 'Actualizando…'}
                </span>
              </li>
            ))}
          </ul>
        </div>
      )}

      <div className="browser-grid">
        <aside className="panel dj-list">
          <h2>DJs verificados</h2>
          <p className="muted">Selecciona con un clic. Abre sus comparticiones con doble clic.</p>
          {directory.map((dj) => (
            <button
              key={dj.id}
              type="button"
              className={`dj-pick${dj.id === selected ? ' active' : ''}`}
              title="Doble clic para abrir sus carpetas"
              onClick={() => selectBrowserDj(dj.id)}
              onDoubleClick={() => void openDjShares(dj.id)}
            >
              <Avatar profile={dj} />
              <span>
                <strong>
                  {dj.artist_name}
                  {dj.id === userId ? ' · Tú' : ''} <RoleBadge role={dj.role} />
                </strong>
                <small>{dj.city || dj.country || 'DJ'}</small>
              </span>
            </button>
          ))}
        </aside>

        <div className="panel folder-pane">
          {selectedDj && (
            <div className="dj-profile-head">
              <Avatar profile={selectedDj} large />
              <div>
                <h2>
                  {selectedDj.artist_name} <RoleBadge role={selectedDj.role} />
                </h2>
                <p>{selectedDj.bio || 'DJ'}</p>
              </div>
            </div>
          )}
          {loading && <p className="notice">Cargando todas las carpetas y archivos de la ubicación abierta…</p>}
          {pane}
          {showTiles && (
            <div className="folder-tiles">
              {roots.map((root) => (
                <button
                  key={root.folder_id}
                  type="button"
                  className={`folder-tile${root.folder_id === openFolder ? ' active' : ''}`}
                  title="Doble clic para abrir la carpeta"
                  onDoubleClick={() => void openSharedDirectory(root.folder_id, '')}
                >
                  <span className="folder-sign">▣</span>
                  <strong>{root.folder_name}</strong>
                  <small>{countText(root.file_count)} archivos · doble clic para abrir</small>
                </button>
              ))}
            </div>
          )}
          {showTiles && openFolder && (
            <div className="walk-pane">
              <nav className="breadcrumb">
                <button type="button" className={openPath === '' ? 'active' : ''} onClick={() => void openSharedDirectory(openFolder, '')}>
                  ⌂ {openRoot?.folder_name ?? 'Raíz'}
                </button>
                {levels.map((level) => (
                  <button
                    key={level.path}
                    type="button"
                    className={level.path === openPath ? 'active' : ''}
                    onClick={() => void openSharedDirectory(openFolder, level.path)}
                  >
                    › {level.name}
                  </button>
                ))}
                <button type="button" className="refresh" onClick={() => void openSharedDirectory(openFolder, openPath)}>
                  ↻ Actualizar
                </button>
              </nav>
              <div className="walk-list">
                <div className="walk-head">
                  <span>Nombre</span>
                  <span>Tipo</span>
                  <span>Tamaño</span>
                  <span>Acción</span>
                </div>
                {subfolders.map((folder) => (
                  <div
                    key={folder.directory_path}
                    className="walk-row subfolder"
                    title="Doble clic para abrir subcarpeta"
                    onDoubleClick={() => void openSharedDirectory(openFolder, folder.directory_path)}
                  >
                    <span>▣ {folder.directory_name}</span>
                    <span>Carpeta</span>
                    <span>—</span>
                    <button type="button" className="secondary small" onClick={() => void openSharedDirectory(openFolder, folder.directory_path)}>
                      ABRIR
                    </button>
                  </div>
                ))}
              </div>
              <div className="walk-list">
                {files.map((file) => {
                  const own = file.sender_id === userId;
                  const busy = downloading === file.track_id;
                  return (
                    <div
                      key={file.track_id}
                      className="walk-row file"
                      title={own ? 'Archivo local' : 'Doble clic para descargar'}
                      onDoubleClick={() => !own && !busy && void downloadSharedFile(file)}
                    >
                      <span className="file-name">
                        <span className="file-sign">♫</span>
                        <span>
                          <strong>{file.title || file.file_name}</strong>
                          <small>
                            {file.file_name} · {file.genre || 'Sin género'} · {formatBytes(Number(file.bytes))}
                          </small>
                        </span>
                      </span>
                      <span>{file.audio_format || '—'}</span>
                      <span>{formatBytes(Number(file.bytes))}</span>
                      {own ? (
                        <button type="button" className="secondary small" disabled>
                          Archivo local
                        </button>
                      ) : (
                        <button type="button" className="primary small" disabled={busy} onClick={() => void downloadSharedFile(file)}>
                          {busy ? 'Conectando…' : 'DOWNLOAD'}
                        </button>
                      )}
                    </div>
                  );
                })}
              </div>
              {!loading && subfolders.length === 0 && files.length === 0 && (
                <p className="muted">Esta carpeta no contiene archivos publicados directamente.</p>
              )}
            </div>
          )}
        </div>
      </div>
    </section>
  );
}
