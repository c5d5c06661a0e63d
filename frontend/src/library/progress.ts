// The library sync's progress, stored per member in local storage.
import { syncProgressKey } from '../core/constants';
import { env } from '../core/env';

export interface SyncProgress {
  active: boolean;
  percent: number;
  processed: number;
  total: number;
  phase: 'checking' | 'syncing' | 'ready' | 'error' | string;
}

const READY: SyncProgress = { active: false, percent: 100, processed: 0, total: 0, phase: 'ready' };

const count = (value: unknown) => {
  const number = typeof value === 'number' ? value : Number(value);
  return Number.isFinite(number) ? Math.max(0, number) : 0;
};

export function readSyncProgress(userId: string): SyncProgress {
  let stored: Record<string, unknown>;
  try {
    stored = JSON.parse(env.storage.getItem(syncProgressKey(userId)) ?? '');
  } catch {
    return { ...READY };
  }
  if (!stored || typeof stored !== 'object' || typeof stored.percent !== 'number' || !Number.isFinite(stored.percent)) {
    return { ...READY };
  }
  return {
    active: Boolean(stored.active),
    percent: Math.min(100, Math.max(0, stored.percent)),
    processed: count(stored.processed),
    total: count(stored.total),
    phase: typeof stored.phase === 'string' && stored.phase !== '' ? stored.phase : 'ready',
  };
}

export function writeSyncProgress(userId: string, progress: SyncProgress): SyncProgress {
  env.storage.setItem(syncProgressKey(userId), JSON.stringify(progress));
  return progress;
}
