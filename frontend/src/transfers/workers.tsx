// The transfer workers the shell mounts for the signed-in member: the
// receiver's resumer and progress writer, and the sender's offer responder.
import { useEffect } from 'react';

import { nowIso } from '../core/backend';
import { env } from '../core/env';
import { friendlyError } from '../core/format';
import type { FileOffer, MusicFolder, Track, Transfer } from '../core/types';
import type { P2pStartStatus, SharedFileTicket, TransferProgress } from '../native/commands';
import { joinLibraryPath } from '../library/paths';
import { downloadTrack, offerToDownloadJob } from './download';
import {
  OFFER_PASS_ROWS,
  OFFER_PERIOD_MS,
  RESUME_PERIOD_MS,
  progressUpdate,
  progressWriteDue,
  shouldResume,
} from './rules';

export async function resumePass(userId: string, running: Set<string>, alive: () => boolean): Promise<void> {
  const { data } = await env.backend
    .from('transfers')
    .select('*')
    .eq('receiver_id', userId)
    .in('status', ['queued', 'waiting', 'downloading']);
  for (const row of (data as Transfer[] | null) ?? []) {
    if (!alive() || !shouldResume(row, running, env.now())) continue;
    const offer = await env.backend
      .from('file_offers')
      .select('*, tracks(*)')
      .eq('track_id', row.track_id)
      .eq('owner_id', row.sender_id)
      .eq('available', true)
      .limit(1);
    const found = (offer.data as Array<FileOffer & { tracks: Track }> | null)?.[0];
    if (!found || !found.tracks || !alive()) continue;
    running.add(row.id);
    downloadTrack(userId, offerToDownloadJob(found), row, false)
      .catch(() => undefined)
      .finally(() => running.delete(row.id));
  }
}

export function DownloadResumer({ userId }: { userId: string }) {
  useEffect(() => {
    let alive = true;
    const running = new Set<string>();
    const pass = () => void resumePass(userId, running, () => alive).catch(() => undefined);
    pass();
    const timer = window.setInterval(pass, RESUME_PERIOD_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [userId]);
  return null;
}

async function prepareOffer(userId: string, row: Pick<Transfer, 'id' | 'track_id'>): Promise<void> {
  const existing = await env.backend
    .from('file_offers')
    .select('id')
    .eq('track_id', row.track_id)
    .eq('owner_id', userId)
    .eq('available', true)
    .limit(1);
  if (existing.error) throw existing.error;
  if ((existing.data ?? []).length > 0) return;

  const trackAnswer = await env.backend
    .from('tracks')
    .select('*')
    .eq('id', row.track_id)
    .eq('owner_id', userId)
    .eq('available', true)
    .limit(1);
  if (trackAnswer.error) throw trackAnswer.error;
  const track = (trackAnswer.data as Track[] | null)?.[0];
  if (!track || !track.folder_id || !track.source_relative_path) throw new Error('Archivo local no mapeado');

  const folderAnswer = await env.backend
    .from('music_folders')
    .select('local_path')
    .eq('id', track.folder_id)
    .eq('owner_id', userId)
    .eq('enabled', true)
    .limit(1);
  if (folderAnswer.error) throw folderAnswer.error;
  const folder = (folderAnswer.data as Pick<MusicFolder, 'local_path'>[] | null)?.[0];
  if (!folder || !folder.local_path) throw new Error('Carpeta local no disponible');

  const path = joinLibraryPath(folder.local_path, track.source_relative_path);
  const [started, shared] = await Promise.all([
    env.invoke<P2pStartStatus>('p2p_start'),
    env.invoke<SharedFileTicket>('p2p_share_file', { path }),
  ]);
  const published = await env.backend.rpc('publish_file_offer', {
    target_track: track.id,
    p_endpoint_id: started.endpointId,
    p_p2p_ticket: shared.ticket,
    p_blake3: shared.blake3,
  });
  if (published.error) throw published.error;
  await env.backend
    .from('transfers')
    .update({ status: 'queued', error_message: null, updated_at: nowIso() })
    .eq('track_id', track.id)
    .eq('sender_id', userId)
    .in('status', ['queued', 'waiting']);
}

export async function offerPass(userId: string, alive: () => boolean): Promise<void> {
  const { data, error } = await env.backend
    .from('transfers')
    .select('id, track_id, status')
    .eq('sender_id', userId)
    .in('status', ['queued', 'waiting'])
    .order('requested_at', { ascending: true })
    .limit(OFFER_PASS_ROWS);
  if (error) return;
  for (const row of (data as Pick<Transfer, 'id' | 'track_id' | 'status'>[] | null) ?? []) {
    if (!alive()) return;
    try {
      await prepareOffer(userId, row);
    } catch (failure) {
      await env.backend
        .from('transfers')
        .update({
          status: 'waiting',
          error_message: `El DJ emisor todavía no puede preparar el archivo: ${friendlyError(failure)}`,
          updated_at: nowIso(),
        })
        .eq('id', row.id)
        .eq('sender_id', userId);
    }
  }
}

export function OfferResponder({ userId }: { userId: string }) {
  useEffect(() => {
    let alive = true;
    let busy = false;
    const pass = () => {
      if (busy || !alive) return;
      busy = true;
      offerPass(userId, () => alive)
        .catch(() => undefined)
        .finally(() => {
          busy = false;
        });
    };
    pass();
    const timer = window.setInterval(pass, OFFER_PERIOD_MS);
    const channel = env.backend
      .channel(`offer-requests-${userId}`)
      .on('postgres_changes', { event: '*', schema: 'public', table: 'transfers', filter: `sender_id=eq.${userId}` }, pass)
      .subscribe();
    return () => {
      alive = false;
      window.clearInterval(timer);
      void env.backend.removeChannel(channel);
    };
  }, [userId]);
  return null;
}

export function TransferProgressWriter({ userId }: { userId: string }) {
  useEffect(() => {
    const lastWrite = new Map<string, number>();
    let stop: (() => void) | null = null;
    let gone = false;
    env
      .listen<TransferProgress>('slv-transfer-progress', (progress) => {
        const now = env.now();
        if (!progressWriteDue(progress.phase, lastWrite.get(progress.transferId), now)) return;
        lastWrite.set(progress.transferId, now);
        void env.backend
          .from('transfers')
          .update({ ...progressUpdate(progress), updated_at: nowIso() })
          .eq('id', progress.transferId)
          .eq('receiver_id', userId)
          // A write can land after the attempt's own final status (they
          // travel apart); it never takes a finished transfer back.
          .not('status', 'in', '(completed,cancelled,failed)')
          .then(() => undefined);
      })
      .then((unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      stop?.();
    };
  }, [userId]);
  return null;
}
