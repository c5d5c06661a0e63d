import { describe, expect, it } from 'vitest';

import { arg, installFakes, type Query } from '../testing/fakes';
import { enrichMetadataInBackground } from './enrichment';
import { rememberRejectedDownload } from './rejected';
import { catalogFile, FolderSyncError, syncLibrary } from './sync';
import { SyncWorker } from './LibrarySyncWorker';
import { downloadRootKey } from '../core/constants';
import { env } from '../core/env';
import type { LocalAudioFile } from '../native/commands';

const file = (root: string, name: string, bytes = 100): LocalAudioFile => ({
  path: `${root}/${name}`,
  fileName: name.split('/').pop()!,
  bytes,
  modifiedAtMs: 1,
  metadata: { metadataSource: 'filename' },
});

// A member with folders; the native scan reports the files given per root
// (or fails for a root mapped to an Error).
function librarySetup(folders: Array<{ id: string; local_path: string }>, scans: Record<string, LocalAudioFile[] | Error>) {
  let manifest: unknown[] = [];
  const published: string[] = [];
  const fakes = installFakes({
    table: (query: Query) => {
      if (query.table === 'music_folders' && query.ops[0][0] === 'select') {
        return { data: folders.map((f) => ({ ...f, display_name: f.local_path.split('/').pop(), enabled: true, indexing_state: 'idle', indexed_file_count: 0 })) };
      }
      return { data: [] };
    },
    rpc: (name, args) => {
      if (name === 'publish_inventory_batch') {
        const items = args.items as Array<{ folder_id: string; source_relative_path: string; bytes: number }>;
        published.push(...items.map((item) => item.source_relative_path));
        return {
          data: items.map((item, i) => ({
            id: `${item.folder_id}:${item.source_relative_path}:${i}`,
            folder_id: item.folder_id,
            source_relative_path: item.source_relative_path,
            bytes: item.bytes,
            local_modified_at_ms: 1,
            genre: null,
            catalog_state: 'cataloged',
          })),
        };
      }
      return { data: null };
    },
    native: {
      p2p_load_library_manifest: () => manifest,
      p2p_save_library_manifest: (args) => {
        manifest = args.entries as unknown[];
        return null;
      },
      p2p_configure_paths: () => null,
      p2p_store_local_folder_stats: () => null,
      p2p_store_local_catalog: () => null,
      p2p_read_media_metadata_batch: () => [],
      p2p_scan_folder_delta: async (args) => {
        const found = scans[args.root as string];
        if (found instanceof Error) throw found;
        fakes.emitNative('slv-scan-progress', { scanId: args.scanId, scanned: found.length });
        fakes.emitNative('slv-scan-batch', { scanId: args.scanId, files: found });
        return { total: found.length, skippedFiles: 0, removedRelativePaths: [] };
      },
    },
  });
  return { fakes, published, manifest: () => manifest };
}

describe('catalogFile', () => {
  it("hands the catalog index a scanned file without its metadata's empty fields", () => {
    const scanned: LocalAudioFile = {
      ...file('/music', 'a.mp3'),
      metadata: { title: 'Luna', artist: null, album: null, version: null, genre: null, year: 0, bpm: null, musicalKey: '', comment: null, metadataSource: 'filename' },
    };
    expect(catalogFile(scanned)).toEqual({ ...scanned, metadata: { title: 'Luna', year: 0, musicalKey: '', metadataSource: 'filename' } });
    expect(scanned.metadata.artist).toBeNull();
  });
});

describe('syncLibrary', () => {
  it('publishes every reported file, records it in the manifest and the catalog, and configures the folders', async () => {
    const files = Array.from({ length: 250 }, (_, i) => file('/music', `Salsa/t${i}.mp3`));
    const { fakes, published, manifest } = librarySetup([{ id: 'f1', local_path: '/music' }], { '/music': files });
    env.storage.setItem(downloadRootKey("u1"), "/downloads");
    const changed = await syncLibrary('u1');
    expect(changed).toBe(250);
    expect(published).toHaveLength(250);
    expect(fakes.rpcs.filter((call) => call.name === 'publish_inventory_batch').map((call) => (call.args.items as unknown[]).length)).toEqual([100, 100, 50]);
    expect(manifest()).toHaveLength(250);
    const configure = fakes.calls.find((call) => call.cmd === 'p2p_configure_paths')!;
    expect(configure.args).toEqual({ authorizedRoots: ['/music', '/downloads'], downloadRoot: '/downloads' });
    const catalog = fakes.calls.filter((call) => call.cmd === 'p2p_store_local_catalog');
    expect(catalog.flatMap((call) => call.args.entries as unknown[])).toHaveLength(250);
    expect((catalog[0].args.entries as Array<{ sourceRelativePath: string; file: LocalAudioFile }>)[0]).toMatchObject({
      sourceRelativePath: 'Salsa/t0.mp3',
      file: files[0],
    });
    const states = fakes.rpcs.filter((call) => call.name === 'update_folder_index_stats').map((call) => call.args.p_state);
    expect(states[0]).toBe('scanning');
    expect(states.at(-1)).toBe('ready');
  });

  it('syncs the other folders when one fails, and reports the failed one', async () => {
    const { published } = librarySetup(
      [
        { id: 'gone', local_path: '/media/usb' },
        { id: 'ok', local_path: '/music' },
      ],
      { '/media/usb': new Error('La carpeta seleccionada no existe o no se puede leer.'), '/music': [file('/music', 'a.mp3')] },
    );
    const run = syncLibrary('u2');
    await expect(run).rejects.toBeInstanceOf(FolderSyncError);
    const error = (await run.catch((e) => e)) as FolderSyncError;
    expect(error.changed).toBe(1);
    expect(error.message).toContain('usb: La carpeta seleccionada no existe o no se puede leer.');
    expect(published).toEqual(['a.mp3']);
  });

  it('never publishes a download whose hash did not match', async () => {
    const { fakes, published } = librarySetup([{ id: 'd', local_path: '/downloads' }], {
      '/downloads': [file('/downloads', 'good.mp3', 5), file('/downloads', 'bad.mp3', 7)],
    });
    void fakes;
    rememberRejectedDownload('u3', { path: '/downloads/bad.mp3', bytes: 7 });
    expect(await syncLibrary('u3')).toBe(1);
    expect(published).toEqual(['good.mp3']);
  });

  it('shares one pending run between callers', async () => {
    librarySetup([{ id: 'f', local_path: '/m' }], { '/m': [file('/m', 'x.mp3')] });
    const first = syncLibrary('u4');
    expect(syncLibrary('u4')).toBe(first);
    await first;
  });
});

describe('enrichMetadataInBackground', () => {
  it('pages by id, so tracks that never enrich do not stop it', async () => {
    // 600 unenriched tracks; the first 250 can never be read (their files
    // are gone), the rest enrich and leave the filter.
    const tracks = Array.from({ length: 600 }, (_, i) => ({
      id: `t${String(i).padStart(4, '0')}`,
      folder_id: 'f',
      source_relative_path: `x${i}.mp3`,
      local_modified_at_ms: 1,
    }));
    const enriched = new Set<string>();
    const fakes = installFakes({
      table: (query) => {
        if (query.table === 'music_folders') return { data: [{ id: 'f', local_path: '/m' }] };
        const after = arg(query, 'gt', 1) as string | undefined;
        const limit = arg(query, 'limit') as number;
        const rows = tracks.filter((t) => !enriched.has(t.id) && (after === undefined || t.id > after));
        return { data: rows.slice(0, limit) };
      },
      rpc: (name, args) => {
        if (name === 'enrich_catalog_metadata_batch') for (const item of args.items as Array<{ track_id: string }>) enriched.add(item.track_id);
        return {};
      },
      native: {
        p2p_read_media_metadata_batch: (args) =>
          (args.paths as string[])
            .filter((path) => Number(path.match(/x(\d+)/)![1]) >= 250)
            .map((path) => ({ path, metadata: { title: 'T', metadataSource: 'embedded:id3' } })),
      },
    });
    await enrichMetadataInBackground('u5');
    expect(enriched.size).toBe(350);
    const items = fakes.rpcs.flatMap((call) => call.args.items as Array<{ metadata_origin: string }>);
    expect(items.every((item) => item.metadata_origin === 'embedded:id3')).toBe(true);
  });
});

describe('SyncWorker', () => {
  it('gives exactly one more pass for any number of requests during a pass', async () => {
    installFakes({ table: () => ({ data: [] }) });
    let passes = 0;
    let release: () => void = () => undefined;
    const worker = new SyncWorker('u6', {
      sync: async () => {
        passes += 1;
        if (passes === 1) await new Promise<void>((resolve) => (release = resolve));
        return 0;
      },
      watch: async () => () => undefined,
    });
    const running = worker.request();
    await Promise.resolve();
    void worker.syncNow(undefined);
    void worker.syncNow(undefined);
    void worker.syncNow({ preserveRemoved: true, requestIds: ['r1', 7] });
    release();
    await running;
    expect(passes).toBe(2);
  });

  it('closes its own and meanwhile claimed requests with the failure and marks folders failed', async () => {
    const fakes = installFakes({ table: () => ({ data: [] }), rpc: () => ({ data: [{ request_id: 'late' }] }) });
    let fail!: (error: unknown) => void;
    let passes = 0;
    const worker = new SyncWorker('u7', {
      sync: () =>
        (passes += 1) > 1
          ? Promise.resolve(3)
          : new Promise<number>((_resolve, reject) => {
              fail = reject;
            }),
      watch: async () => () => undefined,
    });
    const running = worker.syncNow({ requestIds: ['own'] });
    await Promise.resolve();
    await worker.claim();
    fail(new Error('disco desconectado'));
    await running;
    expect(passes).toBe(2);
    const closes = fakes.rpcs.filter((call) => call.name === 'complete_catalog_refresh_request').slice(0, 2);
    expect(closes.map((call) => call.args)).toEqual([
      { p_request_id: 'own', p_changed_files: 0, p_failure_message: 'disco desconectado' },
      { p_request_id: 'late', p_changed_files: 0, p_failure_message: 'disco desconectado' },
    ]);
    const marked = fakes.queries.find((q) => q.table === 'music_folders' && q.ops[0][0] === 'update')!;
    expect(arg(marked, 'update')).toMatchObject({ indexing_state: 'error' });
    expect(fakes.events.find((e) => (e.detail as { phase: string }).phase === 'error')).toBeTruthy();
  });

  it('keeps its watch while the folders stay the same and raises nothing after dispose', async () => {
    let folders = [{ local_path: '/b' }, { local_path: '/a' }];
    const fakes = installFakes({ table: () => ({ data: folders }) });
    const watches: string[][] = [];
    let stopped = 0;
    const worker = new SyncWorker('u8', {
      sync: async () => 0,
      watch: async (paths) => {
        watches.push(paths);
        return () => void (stopped += 1);
      },
    });
    await worker.request();
    await worker.request();
    expect(watches).toEqual([['/a', '/b']]);
    folders = [];
    await worker.request();
    expect(stopped).toBe(1);
    expect(watches).toHaveLength(1);
    worker.dispose();
    const before = fakes.events.length;
    await worker.request();
    expect(fakes.events.length).toBe(before);
  });
});
