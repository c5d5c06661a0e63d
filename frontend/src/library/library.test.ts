import { describe, expect, it } from 'vitest';

import { guessGenreFromPath } from './genre';
import { isSafeDownloadName, joinLibraryPath, relativeLibraryPath } from './paths';
import { readSyncProgress, writeSyncProgress } from './progress';
import { inventoryItem, isFatalPublishError, publishBatchLimit, publishInventory, readAllPages, type InventoryItem } from './sync';
import { installFakes } from '../testing/fakes';
import { syncProgressKey } from '../core/constants';
import { env } from '../core/env';

describe('guessGenreFromPath', () => {
  it.each([
    ['Afro House/track.mp3', 'Afro House'],
    ['afro_house/x.mp3', 'Afro House'],
    ['Latin-House/x.mp3', 'Latin House'],
    ['TechHouse/x.mp3', 'Tech House'],
    ['Perico Ripiao/x.flac', 'Música Típica'],
    ['MÚSICA TÍPICA/x.mp3', 'Música Típica'],
    ['reggaetón/x.mp3', 'Reggaetón'],
    ['2020/Merengue Clasico.mp3', 'Merengue'],
    ['house/x.wav', 'House'],
    ['salsa_2020/x.mp3', null],
    ['misc/x.mp3', null],
  ])('%s', (path, label) => expect(guessGenreFromPath(path)).toBe(label));
});

describe('paths', () => {
  it('splits at "/" only: a backslash is part of a Linux file name', () => {
    expect(relativeLibraryPath('/music/', '/music/A/b.mp3')).toBe('A/b.mp3');
    expect(relativeLibraryPath('/music', '/music//A//b.mp3')).toBe('A/b.mp3');
    expect(relativeLibraryPath('/music', '/music/Live\\Set.mp3')).toBe('Live\\Set.mp3');
    expect(joinLibraryPath('/music//', 'A/b.mp3')).toBe('/music/A/b.mp3');
  });

  it('refuses download names with a separator of any system', () => {
    for (const name of ['..\\..\\evil.mp3', 'a/b.mp3', 'C:\\x.mp3', '..', '.', '', '   ']) expect(isSafeDownloadName(name)).toBe(false);
    for (const name of ['track.mp3', 'DJ Sol - Intro (Extended).flac', 'a..b.mp3']) expect(isSafeDownloadName(name)).toBe(true);
  });
});

describe('inventory items', () => {
  const file = { path: '/music/Afro House/Deep/one.mp3', fileName: 'one.mp3', bytes: 10, modifiedAtMs: 5, metadata: { metadataSource: 'filename' } };
  it('derive path, sub-path, format and genre', () => {
    const { item } = inventoryItem('f1', '/music', file, new Map());
    expect(item).toEqual({
      folder_id: 'f1',
      catalog_visible: true,
      source_relative_path: 'Afro House/Deep/one.mp3',
      shared_subpath: 'Afro House/Deep',
      local_modified_at_ms: 5,
      file_name: 'one.mp3',
      genre: 'Afro House',
      audio_format: 'MP3',
      bytes: 10,
    });
  });
  it('keep the genre of an existing manifest entry', () => {
    const existing = { trackId: 't', folderId: 'f1', sourceRelativePath: 'x', bytes: 1, modifiedAtMs: 1, genre: 'Salsa', available: true, offered: false, scannerVersion: 6 };
    expect(inventoryItem('f1', '/music', file, new Map([['Afro House/Deep/one.mp3', existing]])).item.genre).toBe('Salsa');
    expect(inventoryItem('f1', '/music', { ...file, path: '/music/noext', fileName: 'noext' }, new Map()).item.audio_format).toBe('NOEXT');
  });
  it('grow from 100 to 1000 per batch once 1000 rows are out', () => {
    expect(publishBatchLimit(0)).toBe(100);
    expect(publishBatchLimit(999)).toBe(100);
    expect(publishBatchLimit(1000)).toBe(1000);
  });
});

describe('publishInventory', () => {
  const items = (n: number) =>
    Array.from({ length: n }, (_, i) => ({ source_relative_path: `f${i}.mp3` }) as unknown as InventoryItem);

  it('splits a failing batch down to single items and leaves out only the one that keeps failing', async () => {
    const fakes = installFakes({
      rpc: (_name, args) => {
        const batch = args.items as InventoryItem[];
        if (batch.length > 1 && batch.some((item) => item.source_relative_path === 'f3.mp3')) return { error: { message: 'timeout' } };
        if (batch.length === 1 && batch[0].source_relative_path === 'f3.mp3') return { error: { message: 'bad row' } };
        return { data: batch.map((item) => ({ id: item.source_relative_path })) };
      },
    });
    const rows = await publishInventory(items(7), 42);
    expect(rows.map((row) => row.id)).toEqual(['f0.mp3', 'f1.mp3', 'f2.mp3', 'f4.mp3', 'f5.mp3', 'f6.mp3']);
    expect(fakes.rpcs.map((call) => (call.args.items as unknown[]).length)).toEqual([7, 4, 2, 2, 1, 1, 3]);
    expect(fakes.rpcs.every((call) => call.args.p_revision === 42)).toBe(true);
    expect(fakes.logs[0][0]).toBe('Archivo omitido del catálogo remoto');
  });

  it.each([
    [{ code: 'PGRST202', message: 'x' }],
    [{ code: '42P01', message: 'x' }],
    [{ message: 'permission denied for function publish_inventory_batch' }],
    [{ message: 'Cuenta no activa' }],
    [{ message: 'JWT expired' }],
  ])('ends the run at once on %j', async (error) => {
    const fakes = installFakes({ rpc: () => ({ error }) });
    await expect(publishInventory(items(7), 1)).rejects.toBe(error);
    expect(fakes.rpcs).toHaveLength(1);
    expect(isFatalPublishError(error)).toBe(true);
  });

  it('treats a thrown failure (an aborted request) like any other', async () => {
    let calls = 0;
    installFakes({
      rpc: (_name, args) => {
        calls += 1;
        if (calls === 1) throw new DOMException('The operation was aborted.', 'AbortError');
        return { data: (args.items as InventoryItem[]).map((item) => ({ id: item.source_relative_path })) };
      },
    });
    expect((await publishInventory(items(3), 1)).length).toBe(3);
  });
});

describe('readAllPages', () => {
  it('stops after a short page', async () => {
    const asked: Array<[number, number]> = [];
    const rows = await readAllPages(async (from, to) => {
      asked.push([from, to]);
      return { data: Array.from({ length: from === 0 ? 3 : 1 }, (_, i) => from + i), error: null };
    }, 3);
    expect(asked).toEqual([[0, 2], [3, 5]]);
    expect(rows).toEqual([0, 1, 2, 3]);
  });
  it('fails on an error', async () => {
    await expect(readAllPages(async () => ({ data: null, error: { message: 'nope' } }))).rejects.toEqual({ message: 'nope' });
  });
});

describe('sync progress', () => {
  it('reads damaged records as the ready record and clamps the rest', () => {
    installFakes({});
    const key = syncProgressKey('u');
    for (const stored of ['', 'not json', '{"percent":"x"}', '{"percent":null}']) {
      env.storage.setItem(key, stored);
      expect(readSyncProgress('u')).toEqual({ active: false, percent: 100, processed: 0, total: 0, phase: 'ready' });
    }
    env.storage.setItem(key, '{"active":1,"percent":140,"processed":-3,"total":"x","phase":""}');
    expect(readSyncProgress('u')).toEqual({ active: true, percent: 100, processed: 0, total: 0, phase: 'ready' });
    writeSyncProgress('u', { active: true, percent: 40, processed: 4, total: 10, phase: 'syncing' });
    expect(readSyncProgress('u').percent).toBe(40);
  });
});
