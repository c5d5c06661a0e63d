// Reads the embedded tags of tracks that were catalogued from their file
// names only and sends them to the backend. Pages go by an id cursor, so a
// track that never enriches (its folder disabled, its file gone, its tags
// unreadable) is passed over instead of holding the first page for good.
import { env } from '../core/env';
import type { MusicFolder, Track } from '../core/types';
import type { MediaMetadataItem } from '../native/commands';
import { joinLibraryPath } from './paths';

export const ENRICH_PAGE = 250;
const START_DELAY_MS = 3000;
const PAGE_PAUSE_MS = 25;

export interface MetadataEnrichmentItem {
  track_id: string;
  local_modified_at_ms: number | string | null | undefined;
  title: string | null;
  artist: string | null;
  album: string | null;
  version: string | null;
  genre: string | null;
  bpm: number | null;
  musical_key: string | null;
  release_year: number | null;
  metadata_comment: string | null;
  metadata_origin: string;
}

export function enrichmentItem(track: Pick<Track, 'id' | 'local_modified_at_ms'>, item: MediaMetadataItem): MetadataEnrichmentItem {
  const metadata = item.metadata;
  return {
    track_id: track.id,
    local_modified_at_ms: track.local_modified_at_ms,
    title: metadata.title ?? null,
    artist: metadata.artist ?? null,
    album: metadata.album ?? null,
    version: metadata.version ?? null,
    genre: metadata.genre ?? null,
    bpm: metadata.bpm ?? null,
    musical_key: metadata.musicalKey ?? null,
    release_year: metadata.year ?? null,
    metadata_comment: metadata.comment ?? null,
    metadata_origin: metadata.metadataSource === 'filename' ? 'scanned:filename' : metadata.metadataSource,
  };
}

const runs = new Map<string, Promise<void>>();

export function enrichMetadataInBackground(userId: string): Promise<void> {
  const pending = runs.get(userId);
  if (pending) return pending;
  const run = enrich(userId).finally(() => runs.delete(userId));
  runs.set(userId, run);
  return run;
}

async function enrich(userId: string): Promise<void> {
  await env.sleep(START_DELAY_MS);
  const folders = await env.backend.from('music_folders').select('id, local_path').eq('owner_id', userId).eq('enabled', true);
  if (folders.error) throw folders.error;
  const paths = new Map(((folders.data as Pick<MusicFolder, 'id' | 'local_path'>[] | null) ?? []).map((f) => [f.id, f.local_path]));

  let after: string | null = null;
  for (;;) {
    let query = env.backend
      .from('tracks')
      .select('id, folder_id, source_relative_path, local_modified_at_ms')
      .eq('owner_id', userId)
      .eq('available', true)
      .eq('metadata_origin', 'filename')
      .not('folder_id', 'is', null)
      .not('source_relative_path', 'is', null);
    if (after !== null) query = query.gt('id', after);
    const page = await query.order('id').limit(ENRICH_PAGE);
    if (page.error) throw page.error;
    const tracks = (page.data as Track[] | null) ?? [];
    if (tracks.length === 0) return;
    after = tracks[tracks.length - 1].id;

    const byPath = new Map<string, Track>();
    for (const track of tracks) {
      const folder = track.folder_id ? paths.get(track.folder_id) : undefined;
      if (folder && track.source_relative_path) byPath.set(joinLibraryPath(folder, track.source_relative_path), track);
    }
    if (byPath.size > 0) {
      const answers = await env.invoke<MediaMetadataItem[]>('p2p_read_media_metadata_batch', { paths: [...byPath.keys()] });
      const items = (answers ?? []).flatMap((answer) => {
        const track = byPath.get(answer.path);
        return track ? [enrichmentItem(track, answer)] : [];
      });
      if (items.length > 0) {
        const { error } = await env.backend.rpc('enrich_catalog_metadata_batch', { items });
        if (error) throw error;
      }
    }
    if (tracks.length < ENRICH_PAGE) return;
    await env.sleep(PAGE_PAUSE_MS);
  }
}
