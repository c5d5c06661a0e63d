// Downloads whose content did not match the hash the catalog promised. The
// file stays where the transfer service wrote it (the page cannot delete
// files), so the member keeps a record of it and the library sync never
// publishes it as the member's own track. A file that changes afterwards (a
// new size or time) is no longer the rejected one.
import { env } from '../core/env';
import type { LocalAudioFile } from '../native/commands';

export interface RejectedDownload {
  path: string;
  bytes: number;
  modifiedAtMs?: number;
}

const key = (userId: string) => `slv-rejected-downloads:${userId}`;
const LIMIT = 500;

export function readRejectedDownloads(userId: string): RejectedDownload[] {
  try {
    const stored = JSON.parse(env.storage.getItem(key(userId)) ?? '[]');
    return Array.isArray(stored) ? stored.filter((entry) => entry && typeof entry.path === 'string') : [];
  } catch {
    return [];
  }
}

export function rememberRejectedDownload(userId: string, download: RejectedDownload): void {
  const kept = readRejectedDownloads(userId).filter((entry) => entry.path !== download.path);
  kept.push(download);
  env.storage.setItem(key(userId), JSON.stringify(kept.slice(-LIMIT)));
}

export function isRejectedDownload(userId: string, file: Pick<LocalAudioFile, 'path' | 'bytes' | 'modifiedAtMs'>): boolean {
  return readRejectedDownloads(userId).some(
    (entry) =>
      entry.path === file.path &&
      entry.bytes === file.bytes &&
      (entry.modifiedAtMs === undefined || entry.modifiedAtMs === file.modifiedAtMs),
  );
}
