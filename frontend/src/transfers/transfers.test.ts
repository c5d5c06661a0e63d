import { describe, expect, it, vi } from 'vitest';

import { downloadRootKey } from '../core/constants';
import { env } from '../core/env';
import { isRejectedDownload } from '../library/rejected';
import { CompletedCounter } from '../shell/badge';
import { arg, installFakes, type Query } from '../testing/fakes';
import { chartEntryItem, mergeChartEntries } from '../workers/charts';
import { HASH_MISMATCH, UNSAFE_DOWNLOAD_NAME, downloadTrack, enqueueTransfer, type TrackDownloadJob } from './download';
import { progressUpdate, progressWriteDue, shouldResume } from './rules';

const NOW = 1_700_000_000_000;
const job = (overrides: Partial<TrackDownloadJob> = {}): TrackDownloadJob => ({
  folder_id: 'f',
  folder_name: '',
  subfolder_path: '',
  track_id: 'track-1',
  file_name: 'song.mp3',
  bytes: 10,
  blake3: 'expectedhash',
  offer_id: 'o',
  p2p_ticket: 'blobticket',
  sender_id: 'sender',
  last_seen_at: null,
  ...overrides,
});

function downloadSetup(downloaded: { path: string; bytes: number; blake3: string }) {
  const updates: Array<Record<string, unknown>> = [];
  const fakes = installFakes({
    table: (query: Query) => {
      if (query.table === 'music_folders') return { data: [{ id: 'dl', local_path: '/downloads', enabled: true }] };
      if (query.table === 'dj_presence') return { data: [{ user_id: 'sender' }] };
      if (query.table === 'transfers' && arg(query, 'update')) updates.push(arg(query, 'update') as Record<string, unknown>);
      return { data: [] };
    },
    native: {
      p2p_start: () => ({ endpointId: 'e'.repeat(64), maxWaiting: 20, maxActive: 3 }),
      p2p_configure_paths: () => null,
      p2p_download_file: () => ({ ...downloaded, sha256: '00' }),
      p2p_share_file: () => ({ ticket: 't', fileName: 'x', bytes: downloaded.bytes, blake3: downloaded.blake3 }),
    },
  });
  env.storage.setItem(downloadRootKey('me'), '/downloads');
  return { fakes, updates };
}

describe('downloadTrack', () => {
  it('sets a download whose hash differs from the catalog aside and never offers it', async () => {
    const { fakes, updates } = downloadSetup({ path: '/downloads/abc-song.mp3', bytes: 10, blake3: 'otherhash' });
    const transfer = { id: 'tr', track_id: 'track-1', sender_id: 'sender', receiver_id: 'me', status: 'queued' as const, retry_count: 2 };
    await expect(downloadTrack('me', job(), transfer)).rejects.toThrow(`En espera. La descarga continuará cuando ambos DJs estén conectados. ${HASH_MISMATCH}`);
    expect(updates.at(-1)).toMatchObject({ status: 'waiting', error_message: HASH_MISMATCH, retry_count: 3 });
    expect(fakes.calls.some((call) => call.cmd === 'p2p_share_file')).toBe(false);
    expect(fakes.rpcs.some((call) => call.name === 'register_downloaded_track')).toBe(false);
    expect(isRejectedDownload('me', { path: '/downloads/abc-song.mp3', bytes: 10, modifiedAtMs: 5 })).toBe(true);
  });

  it('refuses a file name with a separator before touching anything', async () => {
    const { fakes, updates } = downloadSetup({ path: '/downloads/x', bytes: 1, blake3: 'expectedhash' });
    await expect(downloadTrack('me', job({ file_name: '..\\..\\.bashrc' }))).rejects.toThrow(UNSAFE_DOWNLOAD_NAME);
    expect(fakes.calls).toHaveLength(0);
    expect(updates).toHaveLength(0);
  });

  it('turns a cancel into "cancelled"', async () => {
    const { updates } = downloadSetup({ path: '/downloads/x', bytes: 1, blake3: 'expectedhash' });
    env.invoke = async (cmd: string) => {
      if (cmd === 'p2p_download_file') throw new Error('transfer cancelled');
      return { endpointId: 'e' } as never;
    };
    const transfer = { id: 'tr', track_id: 'track-1', sender_id: 'sender', receiver_id: 'me', status: 'queued' as const };
    await expect(downloadTrack('me', job(), transfer)).rejects.toThrow('Descarga cancelada.');
    expect(updates.at(-1)).toMatchObject({ status: 'cancelled', error_message: 'Descarga cancelada por el usuario.' });
  });

  it('registers and offers a verified copy', async () => {
    const { fakes, updates } = downloadSetup({ path: '/downloads/abc-song.mp3', bytes: 10, blake3: 'expectedhash' });
    fakes.rpcs.length = 0;
    env.backend.rpc = ((name: string) =>
      Promise.resolve({ data: name === 'register_downloaded_track' ? 'new-track' : null, error: null })) as never;
    const transfer = { id: 'tr', track_id: 'track-1', sender_id: 'sender', receiver_id: 'me', status: 'queued' as const };
    const answer = await downloadTrack('me', job(), transfer);
    expect(answer.path).toBe('/downloads/abc-song.mp3');
    expect(updates.map((u) => u.status)).toEqual(['downloading', 'completed']);
    const offer = fakes.queries.find((q) => q.table === 'file_offers' && arg(q, 'upsert'))!;
    expect(arg(offer, 'upsert')).toMatchObject({ track_id: 'new-track', owner_id: 'me', p2p_ticket: 't', available: true });
  });

  it('runs one attempt per transfer: the resumer meeting a download the member started shares its outcome', async () => {
    const { updates } = downloadSetup({ path: '/downloads/abc-song.mp3', bytes: 10, blake3: 'expectedhash' });
    const transfer = { id: 'tr', track_id: 'track-1', sender_id: 'sender', receiver_id: 'me', status: 'queued' as const };
    const registered: string[] = [];
    env.backend.rpc = ((name: string) => {
      if (name === 'register_downloaded_track') registered.push(name);
      return Promise.resolve({ data: name === 'enqueue_transfer' ? transfer : name === 'register_downloaded_track' ? 'new-track' : null, error: null });
    }) as never;
    // The native download holds until both callers are under way.
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let downloads = 0;
    const native = env.invoke;
    env.invoke = (async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === 'p2p_download_file') {
        downloads += 1;
        await gate;
      }
      return await native(cmd, args);
    }) as never;

    const mine = downloadTrack('me', job());
    const resumed = downloadTrack('me', job(), transfer, false);
    await vi.waitFor(() => expect(downloads).toBeGreaterThan(0));
    await new Promise((resolve) => setTimeout(resolve, 20));
    release();
    const [answer, shared] = await Promise.all([mine, resumed]);
    expect(shared).toBe(answer);
    expect(downloads).toBe(1);
    expect(registered).toHaveLength(1);
    expect(updates.map((u) => u.status)).toEqual(['downloading', 'completed']);

    // Once settled, the transfer can be tried again.
    await downloadTrack('me', job(), transfer, false);
    expect(downloads).toBe(2);
  });
});

describe('enqueueTransfer', () => {
  it('falls back to the newest open transfer, then to an insert, when the procedure is missing', async () => {
    let open: unknown[] = [{ id: 'existing' }];
    const fakes = installFakes({
      rpc: () => ({ error: { code: 'PGRST202', message: 'Could not find the function' } }),
      table: (query) => {
        if (arg(query, 'insert')) return { data: { id: 'inserted' } };
        return { data: open };
      },
    });
    expect((await enqueueTransfer('me', job())).id).toBe('existing');
    open = [];
    expect((await enqueueTransfer('me', job())).id).toBe('inserted');
    const insert = fakes.queries.find((q) => arg(q, 'insert'))!;
    expect(arg(insert, 'insert')).toEqual({ track_id: 'track-1', sender_id: 'sender', receiver_id: 'me', status: 'queued' });
  });

  it('reads a one-row list as the row and passes other errors on', async () => {
    installFakes({ rpc: () => ({ data: [{ id: 'from-list' }] }) });
    expect((await enqueueTransfer('me', job())).id).toBe('from-list');
    installFakes({ rpc: () => ({ error: { code: '42501', message: 'permission denied' } }) });
    await expect(enqueueTransfer('me', job())).rejects.toMatchObject({ code: '42501' });
  });
});

describe('queue rules', () => {
  it('retries a "downloading" row only once its last attempt is 30 seconds old', () => {
    const at = (seconds: number) => new Date(NOW - seconds * 1000).toISOString();
    expect(shouldResume({ id: 'a', status: 'downloading', last_attempt_at: at(29) }, new Set(), NOW)).toBe(false);
    expect(shouldResume({ id: 'a', status: 'downloading', last_attempt_at: at(31) }, new Set(), NOW)).toBe(true);
    expect(shouldResume({ id: 'a', status: 'waiting', last_attempt_at: at(1) }, new Set(), NOW)).toBe(true);
    expect(shouldResume({ id: 'a', status: 'queued', last_attempt_at: null }, new Set(['a']), NOW)).toBe(false);
  });

  it('writes progress once a second per transfer, final phases at once', () => {
    expect(progressWriteDue('downloading', undefined, NOW)).toBe(true);
    expect(progressWriteDue('downloading', NOW - 200, NOW)).toBe(false);
    expect(progressWriteDue('downloading', NOW - 1000, NOW)).toBe(true);
    expect(progressWriteDue('completed', NOW - 200, NOW)).toBe(true);
    expect(progressWriteDue('cancelled', NOW - 1, NOW)).toBe(true);
    const base = { transferId: 't', receivedBytes: 0, totalBytes: null, waiting: 0, active: 0 };
    expect(progressUpdate({ ...base, phase: 'cancelled' })).toEqual({ status: 'cancelled' });
    expect(progressUpdate({ ...base, phase: 'downloading', receivedBytes: 5 })).toEqual({ status: 'downloading', received_bytes: 5 });
  });

  it('counts a transfer once, when a later read sees it complete', () => {
    const counter = new CompletedCounter();
    expect(counter.observe([{ id: 'a', status: 'completed' }, { id: 'b', status: 'downloading' }, { id: 'c', status: 'queued' }])).toBe(0);
    expect(counter.observe([{ id: 'a', status: 'completed' }, { id: 'b', status: 'completed' }, { id: 'c', status: 'completed' }])).toBe(2);
    expect(counter.observe([{ id: 'b', status: 'completed' }, { id: 'd', status: 'completed' }])).toBe(0);
    // An older read answering late shows b still running; it never counts twice.
    expect(counter.observe([{ id: 'b', status: 'downloading' }])).toBe(0);
    expect(counter.observe([{ id: 'b', status: 'completed' }])).toBe(0);
  });
});

describe('chart merge', () => {
  const entry = (source: string, item: string, title: string) => ({
    genre: 'House', rank: 1, title, artist: 'A', sourceName: source, sourceUrl: 'u', sourceItemId: item, imageUrl: null, publishedAt: null,
  });
  it('keeps the first position and the later values', () => {
    const merged = mergeChartEntries([entry('Deezer', '1', 'native'), entry('Apple', '2', 'n2')], [entry('Deezer', '1', 'edge'), entry('Spotify', '3', 'e')]);
    expect(merged.map((e) => e.title)).toEqual(['edge', 'n2', 'e']);
    expect(chartEntryItem(merged[0])).toMatchObject({ source_name: 'Deezer', source_item_id: '1', image_url: null });
  });
});
