// Decides when the library sync runs: at mount, every 60 seconds, after a
// change in a watched folder, on "slv-library-sync-now" and when catalog
// refresh orders are claimed. Never two passes at once; requests during a
// pass give exactly one more pass.
import { useEffect } from 'react';

import { nowIso } from '../core/backend';
import { EVENT_SYNC_NOW, EVENT_SYNC_STATUS } from '../core/constants';
import { env } from '../core/env';
import { friendlyError } from '../core/format';
import { watchFolders, type Unlisten } from '../native/bridge';
import { readSyncProgress, writeSyncProgress } from './progress';
import { syncLibrary } from './sync';

const PASS_PERIOD_MS = 60_000;
const CLAIM_PERIOD_MS = 30_000;
const WATCH_DELAY_MS = 1200;

export interface SyncWorkerHooks {
  sync: typeof syncLibrary;
  watch: (paths: string[], onChange: () => void) => Promise<Unlisten>;
}

const defaultHooks: SyncWorkerHooks = {
  sync: syncLibrary,
  watch: (paths, onChange) => watchFolders(paths, { recursive: true, delayMs: WATCH_DELAY_MS }, onChange),
};

// The worker's state machine, apart from React so tests can drive it.
export class SyncWorker {
  private disposed = false;
  private running = false;
  private rerun = false;
  private preserveRemoved = false;
  private pendingIds: string[] = [];
  private watchKey = '';
  private stopWatch: Unlisten | null = null;
  private current: Promise<void> = Promise.resolve();

  constructor(
    private readonly userId: string,
    private readonly hooks: SyncWorkerHooks = defaultHooks,
  ) {}

  request(): Promise<void> {
    if (this.running) {
      this.rerun = true;
      return this.current;
    }
    this.current = this.run();
    return this.current;
  }

  syncNow(detail: unknown) {
    const record = detail && typeof detail === 'object' ? (detail as Record<string, unknown>) : {};
    if (record.preserveRemoved === true) this.preserveRemoved = true;
    if (Array.isArray(record.requestIds)) {
      this.pendingIds.push(...record.requestIds.filter((id): id is string => typeof id === 'string'));
    }
    return this.request();
  }

  async claim(): Promise<void> {
    const { data, error } = await env.backend.rpc('claim_catalog_refresh_requests');
    if (error || !Array.isArray(data) || data.length === 0) return;
    this.preserveRemoved = true;
    for (const row of data as Array<{ request_id: unknown }>) {
      if (typeof row.request_id === 'string') this.pendingIds.push(row.request_id);
    }
    void this.request();
  }

  dispose() {
    this.disposed = true;
    this.stopWatch?.();
    this.stopWatch = null;
  }

  private emit(detail: Record<string, unknown>) {
    if (!this.disposed) env.emit(EVENT_SYNC_STATUS, { userId: this.userId, ...detail });
  }

  private async run(): Promise<void> {
    this.running = true;
    try {
      do {
        this.rerun = false;
        const before = readSyncProgress(this.userId);
        writeSyncProgress(this.userId, { ...before, active: true, phase: 'checking' });
        this.emit({ phase: 'syncing', resumed: before.processed > 0, progress: before });
        const preserveRemoved = this.preserveRemoved;
        const ids = this.pendingIds;
        this.preserveRemoved = false;
        this.pendingIds = [];
        try {
          const changed = await this.hooks.sync(this.userId, { preserveRemoved });
          await Promise.all(
            ids.map((id) =>
              env.backend.rpc('complete_catalog_refresh_request', {
                p_request_id: id,
                p_changed_files: changed,
                p_failure_message: null,
              }),
            ),
          );
          const stored = readSyncProgress(this.userId);
          const ready = writeSyncProgress(this.userId, { ...stored, active: false, percent: 100, phase: 'ready' });
          this.emit({ phase: 'ready', changed, progress: ready });
        } catch (error) {
          const message = friendlyError(error);
          const close = [...new Set([...ids, ...this.pendingIds])];
          this.pendingIds = [];
          this.preserveRemoved = false;
          await Promise.all(
            close.map((id) =>
              env.backend.rpc('complete_catalog_refresh_request', {
                p_request_id: id,
                p_changed_files: 0,
                p_failure_message: message,
              }),
            ),
          );
          await env.backend
            .from('music_folders')
            .update({ indexing_state: 'error', last_local_update_at: nowIso() })
            .eq('owner_id', this.userId)
            .eq('enabled', true)
            .in('indexing_state', ['idle', 'scanning', 'cataloging', 'preparing']);
          const stored = readSyncProgress(this.userId);
          const failed = writeSyncProgress(this.userId, { ...stored, active: false, phase: 'error' });
          this.emit({ phase: 'error', message, progress: failed });
        }
        if (!this.disposed) await this.refreshWatch();
      } while (!this.disposed && this.rerun);
    } finally {
      this.running = false;
    }
  }

  private async refreshWatch(): Promise<void> {
    const { data, error } = await env.backend
      .from('music_folders')
      .select('local_path')
      .eq('owner_id', this.userId)
      .eq('enabled', true);
    const paths = error ? [] : ((data as Array<{ local_path: string }> | null) ?? []).map((row) => row.local_path).sort();
    const key = paths.join('\n');
    if (key === this.watchKey) return;
    this.stopWatch?.();
    this.stopWatch = null;
    this.watchKey = key;
    if (paths.length === 0 || this.disposed) return;
    try {
      const stop = await this.hooks.watch(paths, () => void this.request());
      if (this.disposed) stop();
      else this.stopWatch = stop;
    } catch (failure) {
      // Passes go on without a watch (a folder missing or unreadable).
      env.log('No se pudo vigilar las carpetas', failure);
    }
  }
}

export function LibrarySyncWorker({ userId }: { userId: string }) {
  useEffect(() => {
    const worker = new SyncWorker(userId);
    const pass = window.setInterval(() => void worker.request(), PASS_PERIOD_MS);
    const claim = () => void worker.claim().catch(() => undefined);
    const claims = window.setInterval(claim, CLAIM_PERIOD_MS);
    const channel = env.backend
      .channel(`catalog-refresh-${userId}`)
      .on(
        'postgres_changes',
        { event: 'INSERT', schema: 'public', table: 'catalog_refresh_requests', filter: `target_user_id=eq.${userId}` },
        claim,
      )
      .subscribe();
    const onSyncNow = (event: Event) => void worker.syncNow((event as CustomEvent).detail);
    window.addEventListener(EVENT_SYNC_NOW, onSyncNow);
    claim();
    void worker.request();
    return () => {
      worker.dispose();
      window.clearInterval(pass);
      window.clearInterval(claims);
      void env.backend.removeChannel(channel);
      window.removeEventListener(EVENT_SYNC_NOW, onSyncNow);
    };
  }, [userId]);
  return null;
}
