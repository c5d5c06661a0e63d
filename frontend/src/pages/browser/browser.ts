// The shared-folder browser's rules as pure functions: breadcrumb levels and
// the sync meter fed by the library sync's events.
import type { SyncProgress } from '../../library/progress';

export interface SharedRoot {
  folder_id: string;
  folder_name: string | null;
  file_count: number | string | null;
}

export interface SharedDirectory {
  directory_path: string;
  directory_name: string;
}

export interface BreadcrumbLevel {
  path: string;
  name: string;
}

// Level n of a path is its first n segments.
export function breadcrumbLevels(path: string): BreadcrumbLevel[] {
  if (path === '') return [];
  const segments = path.split('/');
  return segments.map((name, index) => ({ path: segments.slice(0, index + 1).join('/'), name }));
}

export interface ProgressDetail {
  userId?: string;
  processed?: number | null;
  total?: number | null;
  discovered?: number | null;
  incremental?: boolean;
  batchSize?: number | null;
}

// What one file or index progress event does to the meter: whether the own
// folders are read again, the meter's new progress and whether it is stored.
export function progressFromEvent(
  detail: ProgressDetail,
  current: SyncProgress,
): { reloadFolders: boolean; progress: SyncProgress; store: boolean } {
  const total = detail.total ?? 0;
  const processed = detail.processed ?? 0;
  const reloadFolders = (detail.batchSize ?? 0) > 1 || (total !== 0 && processed === total);
  if (detail.incremental) {
    return {
      reloadFolders,
      progress: { ...current, active: true, processed: processed !== 0 ? processed : current.processed },
      store: false,
    };
  }
  const denominator = total !== 0 ? total : Math.max(detail.discovered ?? 0, processed || 1);
  let percent = Math.round((processed / denominator) * 100);
  if (total === 0) percent = Math.min(percent, 95);
  return { reloadFolders, progress: { active: true, percent, processed, total, phase: 'syncing' }, store: true };
}

export function meterCaption(progress: SyncProgress, hasFolders: boolean): string {
  if (progress.active) {
    return `${progress.processed.toLocaleString()}${progress.total !== 0 ? ` / ${progress.total.toLocaleString()}` : ''} archivos`;
  }
  return hasFolders ? 'Sincronizado' : 'Sin carpeta';
}

export const countText = (value: number | string | null | undefined) => Number(value ?? 0).toLocaleString();
