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

type FileIdentity = Pick<LocalAudioFile, 'path' | 'bytes' | 'modifiedAtMs'>;

// The member's rejected downloads as one test, read once (a sync asks it for
// every file).
export function rejectedDownloadTest(userId: string): (file: FileIdentity) => boolean {
  const byPath = new Map(readRejectedDownloads(userId).map((entry) => [entry.path, entry]));
  return (file) => {
    const entry = byPath.get(file.path);
    return Boolean(
      entry && entry.bytes === file.bytes && (entry.modifiedAtMs === undefined || entry.modifiedAtMs === file.modifiedAtMs),
    );
  };
}

export function isRejectedDownload(userId: string, file: FileIdentity): boolean {
  return rejectedDownloadTest(userId)(file);
}
