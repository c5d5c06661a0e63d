// The library sync: keeps the backend's catalog, the native library manifest
// and the local catalog index in step with the member's enabled folders.
//
// For each folder: the native incremental scan reports new and changed files
// in batches; they are published in batches (100 until 1000 rows of the folder
// are out, then 1000), recorded in the manifest and the catalog index, and
// files that disappeared are marked unavailable. A folder that fails (an
// unmounted drive, an unreadable folder) does not stop the others; a failure
// that would fail every folder (the member is not allowed to publish) ends
// the run at once.
import {
  CATALOG_STORE_BATCH,
  downloadRootKey,
  EVENT_FILE_SYNCED,
  EVENT_INDEX_PROGRESS,
  MANIFEST_SAVE_EVERY,
  PAGE_SIZE,
  PUBLISH_BATCH_LARGE,
  PUBLISH_BATCH_SMALL,
  PUBLISH_SMALL_LIMIT,
  PUBLISH_TIMEOUT_MS,
  SCANNER_VERSION,
  SMALL_PAGE_SIZE,
  STATS_REPORT_EVERY,
} from '../core/constants';
import { nowIso } from '../core/backend';
import { env } from '../core/env';
import { friendlyError } from '../core/format';
import type { MusicFolder, Track } from '../core/types';
import type {
  DeltaScanSummary,
  LibraryManifestEntry,
  LocalAudioFile,
  LocalCatalogEntry,
  LocalFolderStats,
  ScanBatch,
  ScanProgress,
} from '../native/commands';
import { enrichMetadataInBackground } from './enrichment';
import { guessGenreFromPath } from './genre';
import { relativeLibraryPath } from './paths';
import { readSyncProgress, writeSyncProgress } from './progress';
import { rejectedDownloadTest } from './rejected';

export const MIN_FOLDER_FILES = 1001;
const SPLIT_PAUSE_MS = 150;

export interface InventoryItem {
  folder_id: string;
  catalog_visible: true;
  source_relative_path: string;
  shared_subpath: string;
  local_modified_at_ms: number;
  file_name: string;
  genre: string | null;
  audio_format: string | null;
  bytes: number;
}

interface PendingItem {
  item: InventoryItem;
  file: LocalAudioFile;
  relativePath: string;
}

type PublishedRow = Pick<
  Track,
  'id' | 'folder_id' | 'source_relative_path' | 'catalog_state' | 'bytes' | 'local_modified_at_ms' | 'genre'
>;

export interface SyncOptions {
  preserveRemoved?: boolean;
}

// A run in which some folders failed: the others were synced.
export class FolderSyncError extends Error {
  constructor(
    readonly changed: number,
    readonly failures: Array<{ folderName: string; error: unknown }>,
  ) {
    super(failures.map(({ folderName, error }) => `${folderName}: ${friendlyError(error)}`).join(' · '));
  }
}

// ---- folder authorisation and manifest helpers ----

export async function requireLargeMusicFolder(root: string): Promise<number> {
  const count = await env.invoke<number>('p2p_count_media_files', { root });
  if (count < MIN_FOLDER_FILES) {
    throw new Error(`La carpeta debe contener más de 1000 archivos de audio o video compatibles. Encontrados: ${count}.`);
  }
  return count;
}

export async function resetManifestFolder(userId: string, folderId: string): Promise<void> {
  const entries = await env.invoke<LibraryManifestEntry[]>('p2p_load_library_manifest', { userId });
  const reset = entries.map((entry) =>
    entry.folderId === folderId ? { ...entry, available: false, offered: false, scannerVersion: 0 } : entry,
  );
  await env.invoke('p2p_save_library_manifest', { userId, entries: reset });
}

// ---- pure pieces ----

export function inventoryItem(
  folderId: string,
  folderPath: string,
  file: LocalAudioFile,
  existingEntries: ReadonlyMap<string, LibraryManifestEntry>,
): PendingItem {
  const relativePath = relativeLibraryPath(folderPath, file.path);
  const existing = existingEntries.get(relativePath);
  const cut = relativePath.lastIndexOf('/');
  const dot = file.fileName.lastIndexOf('.');
  const extension = (dot < 0 ? file.fileName : file.fileName.slice(dot + 1)).toUpperCase();
  return {
    relativePath,
    file,
    item: {
      folder_id: folderId,
      catalog_visible: true,
      source_relative_path: relativePath,
      shared_subpath: cut < 0 ? '' : relativePath.slice(0, cut),
      local_modified_at_ms: file.modifiedAtMs,
      file_name: file.fileName,
      genre: existing?.genre ? existing.genre : guessGenreFromPath(relativePath),
      audio_format: extension === '' ? null : extension,
      bytes: file.bytes,
    },
  };
}

export function publishBatchLimit(processed: number): number {
  return processed < PUBLISH_SMALL_LIMIT ? PUBLISH_BATCH_SMALL : PUBLISH_BATCH_LARGE;
}

const FATAL_CODES = new Set(['42702', '42703', '42883', '42P01', 'PGRST202']);
const FATAL_TEXTS = [
  'cuenta no activa',
  'carpeta no autorizada',
  'not authenticated',
  'jwt',
  'permission denied',
  'could not find the function',
  'schema cache',
];

export function isFatalPublishError(error: unknown): boolean {
  const code = error && typeof error === 'object' ? String((error as { code?: unknown }).code ?? '') : '';
  if (FATAL_CODES.has(code)) return true;
  const text = friendlyError(error).toLowerCase();
  return FATAL_TEXTS.some((needle) => text.includes(needle));
}

const entryKey = (folderId: string, relativePath: string) => `${folderId}\n${relativePath}`;

// A scanned file as the catalog index is handed it: the metadata's empty
// fields are left out (the native reader takes an absent field as empty, and
// stores the whole record), so a lump of 10,000 entries is about a third
// smaller to hand over.
export function catalogFile(file: LocalAudioFile): LocalAudioFile {
  if (!file.metadata) return file;
  const metadata: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(file.metadata)) if (value !== null && value !== undefined) metadata[key] = value;
  return { ...file, metadata: metadata as unknown as LocalAudioFile['metadata'] };
}

export function manifestEntryFromRow(row: PublishedRow): LibraryManifestEntry {
  return {
    trackId: String(row.id),
    folderId: String(row.folder_id),
    sourceRelativePath: String(row.source_relative_path),
    bytes: Number(row.bytes),
    modifiedAtMs: Number(row.local_modified_at_ms) || 0,
    genre: row.genre ?? null,
    available: true,
    offered: row.catalog_state === 'ready',
    scannerVersion: SCANNER_VERSION,
  };
}

// ---- backend reads ----

// Reads a list page by page until a page comes back shorter than asked.
export async function readAllPages<T>(
  page: (from: number, to: number) => PromiseLike<{ data: T[] | null; error: unknown }>,
  size = PAGE_SIZE,
): Promise<T[]> {
  const rows: T[] = [];
  for (let offset = 0; ; offset += size) {
    const { data, error } = await page(offset, offset + size - 1);
    if (error) throw error;
    rows.push(...(data ?? []));
    if (!data || data.length < size) return rows;
  }
}

export function fetchAllTracks(ownerId: string): Promise<Track[]> {
  return readAllPages((from, to) =>
    env.backend.from('tracks').select('*').eq('owner_id', ownerId).order('created_at', { ascending: false }).range(from, to),
  );
}

export async function fetchOfferedTrackIds(ownerId: string): Promise<string[]> {
  const rows = await readAllPages<{ track_id: string }>((from, to) =>
    env.backend.from('file_offers').select('track_id').eq('owner_id', ownerId).order('track_id').range(from, to),
  );
  return rows.map((row) => row.track_id);
}

// ---- native scan ----

export async function scanFolderDelta(
  root: string,
  userId: string,
  folderId: string,
  onFile: (file: LocalAudioFile) => Promise<void>,
  onProgress: (scanned: number) => void,
): Promise<DeltaScanSummary> {
  const scanId = env.uuid();
  let chain: Promise<void> = Promise.resolve();
  let failed = false;
  const stops = await Promise.all([
    env.listen<ScanBatch>('slv-scan-batch', (batch) => {
      if (batch.scanId !== scanId) return;
      chain = chain.then(async () => {
        if (failed) return;
        try {
          for (const file of batch.files) await onFile(file);
        } catch (error) {
          failed = true;
          throw error;
        }
      });
      chain.catch(() => undefined);
    }),
    env.listen<ScanProgress>('slv-scan-progress', (progress) => {
      if (progress.scanId === scanId) onProgress(progress.scanned);
    }),
  ]);
  try {
    const summary = await env.invoke<DeltaScanSummary>('p2p_scan_folder_delta', { root, scanId, userId, folderId });
    await new Promise((resolve) => setTimeout(resolve, 0));
    await chain;
    return summary;
  } finally {
    for (const stop of stops) stop();
  }
}

// ---- publishing ----

export async function publishInventory(items: InventoryItem[], revision: number): Promise<PublishedRow[]> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PUBLISH_TIMEOUT_MS);
  let failure: unknown;
  try {
    const { data, error } = await env.backend
      .rpc('publish_inventory_batch', { items, p_revision: revision })
      .abortSignal(controller.signal);
    if (!error) return (data as PublishedRow[] | null) ?? [];
    failure = error;
  } catch (error) {
    failure = error;
  } finally {
    clearTimeout(timer);
  }
  if (isFatalPublishError(failure)) throw failure;
  if (items.length === 1) {
    env.log('Archivo omitido del catálogo remoto', items[0], failure);
    return [];
  }
  await env.sleep(SPLIT_PAUSE_MS);
  const half = Math.ceil(items.length / 2);
  const first = await publishInventory(items.slice(0, half), revision);
  const second = await publishInventory(items.slice(half), revision);
  return [...first, ...second];
}

// ---- the run ----

const runs = new Map<string, Promise<number>>();

export function syncLibrary(userId: string, options: SyncOptions = {}): Promise<number> {
  const pending = runs.get(userId);
  if (pending) return pending;
  const run = runSync(userId, options).finally(() => runs.delete(userId));
  runs.set(userId, run);
  return run;
}

async function saveManifest(userId: string, entries: Iterable<LibraryManifestEntry>) {
  await env.invoke('p2p_save_library_manifest', { userId, entries: [...entries] });
}

async function runSync(userId: string, options: SyncOptions): Promise<number> {
  const [foldersAnswer, loaded] = await Promise.all([
    env.backend.from('music_folders').select('*').eq('owner_id', userId).eq('enabled', true),
    env.invoke<LibraryManifestEntry[]>('p2p_load_library_manifest', { userId }),
  ]);
  if (foldersAnswer.error) throw foldersAnswer.error;
  const folders = (foldersAnswer.data as MusicFolder[] | null) ?? [];
  if (folders.length === 0) return 0;

  const enabledIds = new Set(folders.map((folder) => folder.id));
  let manifest = loaded.filter((entry) => enabledIds.has(entry.folderId));
  if (manifest.length !== loaded.length) await saveManifest(userId, manifest);
  if (manifest.length === 0) manifest = await rebuildManifest(userId);

  const downloadRoot = env.storage.getItem(downloadRootKey(userId)) || null;
  const roots = [...new Set([...folders.map((folder) => folder.local_path), ...(downloadRoot ? [downloadRoot] : [])])];
  await env.invoke('p2p_configure_paths', { authorizedRoots: roots, downloadRoot });

  const working = new Map(manifest.map((entry) => [entryKey(entry.folderId, entry.sourceRelativePath), entry]));
  const run: RunState = { userId, options, working, changed: 0, edits: 0, savedEdits: 0 };
  const ordered = folders
    .map((folder, index) => ({ folder, index }))
    .sort((a, b) => {
      const readyA = a.folder.indexing_state === 'ready' ? 1 : 0;
      const readyB = b.folder.indexing_state === 'ready' ? 1 : 0;
      if (readyA !== readyB) return readyA - readyB;
      const countA = a.folder.indexed_file_count ?? 0;
      const countB = b.folder.indexed_file_count ?? 0;
      return countA !== countB ? countA - countB : a.index - b.index;
    })
    .map(({ folder }) => folder);

  const failures: Array<{ folderName: string; error: unknown }> = [];
  for (const folder of ordered) {
    try {
      await syncFolder(run, folder);
    } catch (error) {
      if (isFatalPublishError(error)) throw error;
      env.log('No se pudo sincronizar la carpeta', folder.local_path, error);
      failures.push({ folderName: folder.display_name || folder.local_path, error });
    }
  }

  await saveWorking(run);
  enrichMetadataInBackground(userId).catch((error) => env.log('Metadata background enrichment failed', error));
  if (failures.length > 0) throw new FolderSyncError(run.changed, failures);
  return run.changed;
}

async function rebuildManifest(userId: string): Promise<LibraryManifestEntry[]> {
  const [tracks, offered] = await Promise.all([fetchAllTracks(userId), fetchOfferedTrackIds(userId)]);
  const offeredIds = new Set(offered);
  const entries = tracks
    .filter((track) => track.folder_id && track.source_relative_path)
    .map((track) => ({
      ...manifestEntryFromRow(track),
      available: Boolean(track.available),
      offered: offeredIds.has(track.id),
      scannerVersion: 0,
    }));
  if (entries.length > 0) await saveManifest(userId, entries);
  return entries;
}

interface RunState {
  userId: string;
  options: SyncOptions;
  working: Map<string, LibraryManifestEntry>;
  changed: number;
  // Changes to the working map, and how many of them the last save held: a
  // save that would write what is already stored is left out.
  edits: number;
  savedEdits: number;
}

async function saveWorking(run: RunState) {
  if (run.edits === run.savedEdits) return;
  const edits = run.edits;
  await saveManifest(run.userId, run.working.values());
  run.savedEdits = edits;
}

async function syncFolder(run: RunState, folder: MusicFolder): Promise<void> {
  const { userId, working } = run;
  const folderName = folder.display_name ?? '';
  const existing = new Map<string, LibraryManifestEntry>();
  for (const entry of working.values()) {
    if (entry.folderId === folder.id) existing.set(entry.sourceRelativePath, entry);
  }
  const incremental = existing.size > 0;
  const revision = env.now();
  let processed = 0;
  let discovered = 0;
  let pending: PendingItem[] = [];
  let catalog: LocalCatalogEntry[] = [];
  let newEntries = 0;
  let reportMark = 0;
  // Batches go out strictly one after another.
  let queue: Promise<void> = Promise.resolve();

  const reportStats = async (indexed: number, ready: number, state: LocalFolderStats['state']) => {
    const stats: LocalFolderStats = { folderId: folder.id, discovered, indexed, ready, revision, state };
    const [, remote] = await Promise.all([
      env.invoke('p2p_store_local_folder_stats', { userId, stats }),
      env.backend.rpc('update_folder_index_stats', {
        target_folder: folder.id,
        p_discovered: discovered,
        p_indexed: indexed,
        p_ready: ready,
        p_state: state,
        p_revision: revision,
      }),
    ]);
    if (remote.error) throw remote.error;
  };

  const storeCatalog = async () => {
    if (catalog.length === 0) return;
    const entries = catalog;
    catalog = [];
    await env.invoke('p2p_store_local_catalog', { userId, entries });
  };

  const publishBatch = async (batch: PendingItem[]) => {
    const rows = await publishInventory(
      batch.map((pendingItem) => pendingItem.item),
      revision,
    );
    const byPath = new Map(batch.map((pendingItem) => [pendingItem.relativePath, pendingItem]));
    let added = 0;
    for (const row of rows) {
      run.changed += 1;
      processed += 1;
      const match = row.folder_id && row.source_relative_path ? byPath.get(row.source_relative_path) : undefined;
      if (!match) continue;
      working.set(entryKey(folder.id, match.relativePath), manifestEntryFromRow(row));
      run.edits += 1;
      catalog.push({
        folderId: folder.id,
        sourceRelativePath: match.relativePath,
        file: catalogFile(match.file),
        catalogState: row.catalog_state === 'ready' ? 'ready' : 'cataloged',
      });
      added += 1;
    }
    if (catalog.length >= CATALOG_STORE_BATCH) await storeCatalog();
    newEntries += added;
    if (newEntries >= MANIFEST_SAVE_EVERY) {
      newEntries = 0;
      await saveWorking(run);
    }
    if (reportMark === 0 || processed - reportMark >= STATS_REPORT_EVERY) {
      reportMark = processed;
      const count = Math.max(existing.size, processed);
      await reportStats(count, count, 'cataloging');
    }
    if (rows.length > 0) {
      env.emit(EVENT_FILE_SYNCED, {
        userId,
        track: rows[rows.length - 1],
        folderName,
        processed,
        total: null,
        discovered,
        incremental,
        batchSize: rows.length,
      });
    }
  };

  const enqueue = (batch: PendingItem[]) => {
    queue = queue.then(() => publishBatch(batch));
    return queue;
  };

  await reportStats(existing.size, [...existing.values()].filter((entry) => entry.offered).length, 'scanning');
  const isRejected = rejectedDownloadTest(userId);

  const summary = await scanFolderDelta(
    folder.local_path,
    userId,
    folder.id,
    async (file) => {
      discovered += 1;
      // A download whose hash did not match its catalog entry is never offered
      // as the member's own track.
      if (isRejected(file)) return;
      pending.push(inventoryItem(folder.id, folder.local_path, file, existing));
      if (pending.length >= publishBatchLimit(processed)) {
        const batch = pending;
        pending = [];
        await enqueue(batch);
      }
    },
    (scanned) => {
      const stored = readSyncProgress(userId);
      const floor = scanned > 0 ? 1 : 0;
      writeSyncProgress(userId, {
        active: true,
        percent: incremental ? stored.percent : Math.min(95, Math.max(stored.percent, floor)),
        processed: scanned,
        total: 0,
        phase: incremental ? 'checking' : 'syncing',
      });
      env.emit(EVENT_INDEX_PROGRESS, { userId, folderName, processed: scanned, total: null, discovered: scanned, incremental });
    },
  );

  if (pending.length > 0) {
    const batch = pending;
    pending = [];
    await enqueue(batch);
  }
  await queue;
  await storeCatalog();

  discovered = summary.total;
  await reportStats(summary.total, summary.total, 'ready');
  writeSyncProgress(userId, { active: false, percent: 100, processed: summary.total, total: summary.total, phase: 'ready' });
  env.emit(EVENT_INDEX_PROGRESS, {
    userId,
    folderName,
    processed: summary.total,
    total: summary.total,
    discovered: summary.total,
    incremental,
  });
  await saveWorking(run);

  const removed = summary.removedRelativePaths
    .map((path) => existing.get(path))
    .filter((entry): entry is LibraryManifestEntry => Boolean(entry));
  if (!run.options.preserveRemoved && removed.length > 0) {
    for (let at = 0; at < removed.length; at += SMALL_PAGE_SIZE) {
      const ids = removed.slice(at, at + SMALL_PAGE_SIZE).map((entry) => entry.trackId);
      await Promise.all([
        env.backend.from('tracks').update({ available: false, catalog_visible: false, updated_at: nowIso() }).in('id', ids),
        env.backend.from('file_offers').update({ available: false }).in('track_id', ids).eq('owner_id', userId),
      ]);
    }
    for (const entry of removed) working.delete(entryKey(folder.id, entry.sourceRelativePath));
    run.edits += removed.length;
  }

  await env.backend.from('music_folders').update({ last_scan_at: nowIso() }).eq('id', folder.id);
  await saveWorking(run);
}
