// The receiver's download flow: the download folder, the transfer row, the
// native download, the hash check against the catalog, and the copy offered
// again as the member's own track.
import { firstRow, nowIso } from '../core/backend';
import { downloadRootKey, EVENT_DOWNLOAD_ROOT_CHANGED, PRESENCE_WINDOW_MS } from '../core/constants';
import { env } from '../core/env';
import { friendlyError } from '../core/format';
import type { FileOffer, MusicFolder, Track, Transfer } from '../core/types';
import type { DownloadedFile, P2pStartStatus, SharedFileTicket } from '../native/commands';
import { isSafeDownloadName, lastSegment } from '../library/paths';
import { rememberRejectedDownload } from '../library/rejected';
import { resetManifestFolder } from '../library/sync';

export interface TrackDownloadJob {
  folder_id: string;
  folder_name: string;
  subfolder_path: string;
  track_id: string;
  file_name: string;
  title?: string | null;
  artist?: string | null;
  version?: string | null;
  genre?: string | null;
  bpm?: number | null;
  musical_key?: string | null;
  audio_format?: string | null;
  bytes: number | string;
  blake3?: string | null;
  offer_id: string | null;
  p2p_ticket: string | null;
  sender_id: string;
  last_seen_at: string | null;
}

const trackFields = (track: Track) => ({
  track_id: track.id,
  file_name: track.file_name,
  title: track.title,
  artist: track.artist,
  version: track.version,
  genre: track.genre,
  bpm: track.bpm,
  musical_key: track.musical_key,
  audio_format: track.audio_format,
  bytes: track.bytes,
  blake3: track.blake3,
});

export function offerToDownloadJob(offer: FileOffer & { tracks: Track }): TrackDownloadJob {
  return {
    folder_id: offer.tracks.folder_id ?? '',
    folder_name: '',
    subfolder_path: offer.tracks.shared_subpath ?? '',
    ...trackFields(offer.tracks),
    offer_id: offer.id,
    p2p_ticket: offer.p2p_ticket,
    sender_id: offer.owner_id,
    last_seen_at: offer.last_seen_at,
  };
}

export function trackToDownloadJob(track: Track): TrackDownloadJob {
  return {
    folder_id: track.folder_id ?? '',
    folder_name: '',
    subfolder_path: track.shared_subpath ?? '',
    ...trackFields(track),
    offer_id: null,
    p2p_ticket: null,
    sender_id: track.owner_id,
    last_seen_at: null,
  };
}

export const DOWNLOAD_FOLDER_REQUIRED = 'Debes seleccionar una carpeta de DOWNLOAD antes de descargar.';
export const UNSAFE_DOWNLOAD_NAME = 'El nombre del archivo no es válido para guardarlo en la carpeta de descargas.';
export const HASH_MISMATCH = 'La verificación BLAKE3 del archivo descargado no coincide.';

export async function ensureDownloadFolder(userId: string, mayAsk = true): Promise<string> {
  let root = env.storage.getItem(downloadRootKey(userId)) ?? '';
  if (root === '' && mayAsk) {
    const picked = await env.openDialog({
      directory: true,
      multiple: false,
      title: 'Selecciona dónde guardar tus descargas de Selvras',
    });
    if (typeof picked === 'string' && picked !== '') {
      root = picked;
      env.storage.setItem(downloadRootKey(userId), root);
      env.emit(EVENT_DOWNLOAD_ROOT_CHANGED, { path: root });
    }
  }
  if (root === '') throw new Error(DOWNLOAD_FOLDER_REQUIRED);

  const answer = await env.backend.from('music_folders').select('*').eq('owner_id', userId);
  if (answer.error) throw answer.error;
  let folders = (answer.data as MusicFolder[] | null) ?? [];
  let folder = folders.find((row) => row.local_path === root && row.enabled);
  if (!folder) {
    const upsert = await env.backend
      .from('music_folders')
      .upsert(
        {
          owner_id: userId,
          local_path: root,
          display_name: 'Descargas compartidas',
          authorization_confirmed_at: nowIso(),
          enabled: true,
        },
        { onConflict: 'owner_id,local_path' },
      )
      .select()
      .single();
    if (upsert.error) throw upsert.error;
    folder = upsert.data as MusicFolder;
    folders = [...folders.filter((row) => row.id !== folder!.id), folder];
    await resetManifestFolder(userId, folder.id);
  }
  await env.invoke('p2p_start');
  const roots = [...new Set([...folders.filter((row) => row.enabled).map((row) => row.local_path), root])];
  await env.invoke('p2p_configure_paths', { authorizedRoots: roots, downloadRoot: root });
  return folder.id;
}

export async function isSenderOnline(senderId: string): Promise<boolean> {
  const since = new Date(env.now() - PRESENCE_WINDOW_MS).toISOString();
  const { data, error } = await env.backend
    .from('dj_presence')
    .select('user_id')
    .eq('user_id', senderId)
    .gt('last_seen_at', since)
    .limit(1);
  if (error) throw error;
  return (data ?? []).length > 0;
}

export async function enqueueTransfer(userId: string, job: TrackDownloadJob): Promise<Transfer> {
  const { data, error } = await env.backend.rpc('enqueue_transfer', { p_track_id: job.track_id, p_sender_id: job.sender_id });
  if (!error && data) {
    const row = firstRow(data as Transfer | Transfer[]);
    if (row) return row;
  }
  if (error) {
    const code = (error as { code?: string }).code;
    const missing = code === 'PGRST202' || String(error.message ?? '').toLowerCase().includes('enqueue_transfer');
    if (!missing) throw error;
  }
  const open = await env.backend
    .from('transfers')
    .select('*')
    .eq('track_id', job.track_id)
    .eq('sender_id', job.sender_id)
    .eq('receiver_id', userId)
    .in('status', ['queued', 'waiting', 'downloading', 'verifying'])
    .order('requested_at', { ascending: false })
    .limit(1);
  if (open.error) throw open.error;
  const found = (open.data as Transfer[] | null)?.[0];
  if (found) return found;
  const inserted = await env.backend
    .from('transfers')
    .insert({ track_id: job.track_id, sender_id: job.sender_id, receiver_id: userId, status: 'queued' })
    .select()
    .single();
  if (inserted.error) throw inserted.error;
  return inserted.data as Transfer;
}

async function updateTransfer(id: string, values: Record<string, unknown>) {
  return await env.backend.from('transfers').update({ ...values, updated_at: nowIso() }).eq('id', id);
}

// The attempts running in this window, by transfer. A transfer has one
// attempt at a time: the resumer can meet a transfer the member has just
// started (it reads "queued" until the attempt marks it), and a second
// attempt would move the row under the first one's feet.
const attempts = new Map<string, Promise<DownloadedFile>>();

// Runs `attempt` for the transfer unless one is running already, in which
// case the caller shares that one's outcome.
function once(transferId: string, attempt: () => Promise<DownloadedFile>): Promise<DownloadedFile> {
  const running = attempts.get(transferId);
  if (running) return running;
  const started = attempt().finally(() => attempts.delete(transferId));
  attempts.set(transferId, started);
  return started;
}

export async function downloadTrack(
  userId: string,
  job: TrackDownloadJob,
  transfer?: Transfer | null,
  mayAsk = true,
): Promise<DownloadedFile> {
  // The name becomes a file in the download folder: a separator of any
  // system in it could place the file elsewhere.
  if (!isSafeDownloadName(job.file_name)) throw new Error(UNSAFE_DOWNLOAD_NAME);
  const running = transfer ? attempts.get(transfer.id) : undefined;
  if (running) return await running;
  const folderId = await ensureDownloadFolder(userId, mayAsk);
  const row = transfer ?? (await enqueueTransfer(userId, job));
  return await once(row.id, () => attemptDownload(userId, job, row, folderId));
}

async function attemptDownload(userId: string, job: TrackDownloadJob, row: Transfer, folderId: string): Promise<DownloadedFile> {
  if (job.sender_id !== userId && !(await isSenderOnline(job.sender_id))) {
    await updateTransfer(row.id, {
      status: 'waiting',
      error_message: 'DJ emisor desconectado. Continuará automáticamente cuando vuelva.',
    });
    throw new Error('En espera. El DJ emisor está desconectado; continuará automáticamente cuando vuelva.');
  }
  const started = await updateTransfer(row.id, { status: 'downloading', error_message: null, last_attempt_at: nowIso() });
  if (started.error) throw started.error;

  try {
    const downloaded = await env.invoke<DownloadedFile>('p2p_download_file', {
      transferId: row.id,
      ticket: job.p2p_ticket,
      fileName: job.file_name,
    });
    if (downloaded.blake3 !== job.blake3) {
      rememberRejectedDownload(userId, { path: downloaded.path, bytes: downloaded.bytes });
      throw new Error(HASH_MISMATCH);
    }
    const completed = await updateTransfer(row.id, {
      status: 'completed',
      received_bytes: downloaded.bytes,
      error_message: null,
      completed_at: nowIso(),
    });
    if (completed.error) throw completed.error;

    const shared = await env.invoke<SharedFileTicket>('p2p_share_file', { path: downloaded.path });
    if (shared.blake3 !== job.blake3) {
      rememberRejectedDownload(userId, { path: downloaded.path, bytes: downloaded.bytes });
      throw new Error('El archivo no superó la verificación de integridad.');
    }
    const own = await env.backend.from('tracks').select('*').eq('owner_id', userId).eq('blake3', shared.blake3).limit(1);
    if (own.error) throw own.error;
    let track: { id: string } | null = (own.data as Track[] | null)?.[0] ?? null;
    if (!track) {
      const name = lastSegment(downloaded.path);
      if (name === '') throw new Error('No se pudo determinar el nombre del archivo descargado.');
      const registered = await env.backend.rpc('register_downloaded_track', {
        target_transfer: row.id,
        target_folder: folderId,
        downloaded_name: name,
        downloaded_bytes: shared.bytes,
        downloaded_blake3: shared.blake3,
      });
      if (registered.error) throw registered.error;
      const answer = registered.data as unknown;
      track = typeof answer === 'string' ? { id: answer } : firstRow(answer as { id: string } | { id: string }[]);
    }
    if (!track) throw new Error('No se pudo registrar el archivo descargado.');

    const { endpointId } = await env.invoke<P2pStartStatus>('p2p_start');
    const offer = await env.backend.from('file_offers').upsert(
      {
        track_id: track.id,
        owner_id: userId,
        p2p_ticket: shared.ticket,
        endpoint_id: endpointId,
        available: true,
        last_seen_at: nowIso(),
      },
      { onConflict: 'track_id,owner_id' },
    );
    if (offer.error) throw offer.error;
    return downloaded;
  } catch (error) {
    const text = friendlyError(error);
    if (text.toLowerCase().includes('transfer cancelled')) {
      await updateTransfer(row.id, { status: 'cancelled', error_message: 'Descarga cancelada por el usuario.' });
      throw new Error('Descarga cancelada.');
    }
    await updateTransfer(row.id, { status: 'waiting', error_message: text, retry_count: (row.retry_count ?? 0) + 1 });
    throw new Error(`En espera. La descarga continuará cuando ambos DJs estén conectados. ${text}`);
  }
}
