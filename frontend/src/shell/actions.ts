// The shell's shared actions: play a track (the member's own file, an own
// copy of another DJ's track, or a download first) and start a download.
import { nowIso } from '../core/backend';
import { downloadRootKey } from '../core/constants';
import { env } from '../core/env';
import type { FileOffer, MusicFolder, Track } from '../core/types';
import { joinLibraryPath } from '../library/paths';
import { downloadTrack, enqueueTransfer, offerToDownloadJob, trackToDownloadJob, type TrackDownloadJob } from '../transfers/download';

export const SENDER_OFFLINE = 'El DJ no está conectado. La reproducción quedará disponible cuando vuelva.';
export const DOWNLOAD_WAITING = 'Descarga añadida a la espera. Selvras solicitará y preparará el archivo automáticamente.';

export async function resolvePlayablePath(userId: string, path: string): Promise<string> {
  const { data, error } = await env.backend.from('music_folders').select('local_path').eq('owner_id', userId).eq('enabled', true);
  if (error) throw error;
  const download = env.storage.getItem(downloadRootKey(userId)) ?? '';
  const roots = [...new Set(((data as Pick<MusicFolder, 'local_path'>[] | null) ?? []).map((row) => row.local_path))];
  await env.invoke('p2p_start');
  await env.invoke('p2p_configure_paths', {
    authorizedRoots: download ? [...roots, download] : roots,
    downloadRoot: download || null,
  });
  return await env.invoke<string>('p2p_validate_audio_path', { path });
}

async function folderPath(userId: string, folderId: string): Promise<string | null> {
  const { data } = await env.backend.from('music_folders').select('local_path').eq('id', folderId).eq('owner_id', userId).limit(1);
  return (data as Pick<MusicFolder, 'local_path'>[] | null)?.[0]?.local_path ?? null;
}

async function availableOffer(track: Track): Promise<(FileOffer & { tracks: Track }) | null> {
  const { data, error } = await env.backend
    .from('file_offers')
    .select('*, tracks(*)')
    .eq('track_id', track.id)
    .eq('owner_id', track.owner_id)
    .eq('available', true)
    .limit(1);
  if (error) throw error;
  const offer = (data as Array<FileOffer & { tracks: Track }> | null)?.[0];
  return offer && offer.tracks ? offer : null;
}

// The track to show and the local path to play for it.
export async function playableFor(userId: string, track: Track): Promise<{ track: Track; path: string }> {
  if (track.owner_id === userId) {
    if (!track.folder_id || !track.source_relative_path) throw new Error('No se encontró la ruta local de esta canción.');
    const folder = await folderPath(userId, track.folder_id);
    if (!folder) throw new Error('La carpeta original ya no está disponible.');
    return { track, path: await resolvePlayablePath(userId, joinLibraryPath(folder, track.source_relative_path)) };
  }
  if (track.blake3) {
    const copies = await env.backend
      .from('tracks')
      .select('*')
      .eq('owner_id', userId)
      .eq('blake3', track.blake3)
      .eq('available', true)
      .not('folder_id', 'is', null)
      .not('source_relative_path', 'is', null)
      .limit(1);
    if (copies.error) throw copies.error;
    const copy = (copies.data as Track[] | null)?.[0];
    if (copy && copy.folder_id && copy.source_relative_path) {
      const { data, error } = await env.backend
        .from('music_folders')
        .select('local_path')
        .eq('id', copy.folder_id)
        .eq('owner_id', userId)
        .limit(1);
      if (error) throw error;
      const folder = (data as Pick<MusicFolder, 'local_path'>[] | null)?.[0]?.local_path;
      if (folder) {
        return { track: copy, path: await resolvePlayablePath(userId, joinLibraryPath(folder, copy.source_relative_path)) };
      }
    }
  }
  const offer = await availableOffer(track);
  if (!offer) throw new Error(SENDER_OFFLINE);
  const downloaded = await downloadTrack(userId, offerToDownloadJob(offer));
  return { track, path: await resolvePlayablePath(userId, downloaded.path) };
}

// Runs in the background after the shell has shown "Transfers"; answers the
// notice for the player line, if any.
export async function startDownloadFlow(userId: string, track: Track): Promise<string | null> {
  const offer = await availableOffer(track);
  if (offer) {
    await downloadTrack(userId, offerToDownloadJob(offer));
    return null;
  }
  return await requestFromSender(userId, trackToDownloadJob(track));
}

// A track the sender has not offered yet: the transfer waits for the
// sender's computer to prepare it. Answers the notice for the member.
export async function requestFromSender(userId: string, job: TrackDownloadJob): Promise<string> {
  const row = await enqueueTransfer(userId, job);
  await env.backend
    .from('transfers')
    .update({
      status: 'waiting',
      error_message: 'Solicitud enviada al DJ emisor. El archivo se preparará automáticamente cuando esté conectado.',
      updated_at: nowIso(),
    })
    .eq('id', row.id);
  return DOWNLOAD_WAITING;
}
