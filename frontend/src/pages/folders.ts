// The member's own music folders as the browser and profile pages show and
// authorise them.
import { nowIso } from '../core/backend';
import { EVENT_SYNC_NOW } from '../core/constants';
import { env } from '../core/env';
import { friendlyError } from '../core/format';
import type { MusicFolder } from '../core/types';
import { writeSyncProgress, type SyncProgress } from '../library/progress';
import { requireLargeMusicFolder, resetManifestFolder } from '../library/sync';

export const AUTHORIZE_TITLE = 'Autorizar carpeta con tu música de DJ';
export const CHECKING_FOLDER = 'Comprobando que la carpeta tenga más de 1000 archivos compatibles…';
export const AUTHORIZE_CONFIRMATION =
  'Confirmo que esta carpeta contiene versiones propias o material que estoy autorizado a compartir con DJs verificados.';
export const STARTED_PROGRESS: SyncProgress = { active: true, percent: 0, processed: 0, total: 0, phase: 'syncing' };

// The folder's name as shown: its last non-empty segment ("\" and "/" both
// separate here, whatever system wrote the path), "Música" for none.
export function folderDisplayName(path: string): string {
  const segments = path.split(/[\\/]/).filter((segment) => segment !== '');
  return segments.length > 0 ? segments[segments.length - 1] : 'Música';
}

// The member's enabled folders, oldest first; none when the read fails.
export async function loadEnabledFolders(userId: string): Promise<MusicFolder[]> {
  try {
    const { data, error } = await env.backend
      .from('music_folders')
      .select('*')
      .eq('owner_id', userId)
      .eq('enabled', true)
      .order('created_at', { ascending: true });
    return error ? [] : ((data as MusicFolder[] | null) ?? []);
  } catch {
    return [];
  }
}

// The one folder the dialog answered, or null for a cancelled dialog or
// several paths.
export async function pickOneFolder(title: string): Promise<string | null> {
  const picked = await env.openDialog({ directory: true, multiple: false, title });
  return typeof picked === 'string' && picked !== '' ? picked : null;
}

// Authorises a music folder: the dialog, the size check, the member's
// confirmation, the folder row, a fresh manifest for it and a sync request.
// `notice` receives every message; answers whether the folder was saved.
export async function authorizeMusicFolder(
  userId: string,
  doneNotice: string,
  notice: (text: string) => void,
  reloadFolders: () => Promise<unknown>,
): Promise<boolean> {
  let path: string | null;
  try {
    path = await pickOneFolder(AUTHORIZE_TITLE);
  } catch (error) {
    notice(friendlyError(error));
    return false;
  }
  if (!path) return false;
  notice(CHECKING_FOLDER);
  try {
    await requireLargeMusicFolder(path);
  } catch (error) {
    notice(friendlyError(error));
    return false;
  }
  if (!window.confirm(AUTHORIZE_CONFIRMATION)) return false;
  const { data, error } = await env.backend
    .from('music_folders')
    .upsert(
      {
        owner_id: userId,
        local_path: path,
        display_name: folderDisplayName(path),
        authorization_confirmed_at: nowIso(),
        enabled: true,
      },
      { onConflict: 'owner_id,local_path' },
    )
    .select()
    .single();
  if (error || !data) {
    notice(friendlyError(error));
    return false;
  }
  try {
    await resetManifestFolder(userId, (data as MusicFolder).id);
    writeSyncProgress(userId, { ...STARTED_PROGRESS });
    await reloadFolders();
  } catch (failure) {
    // The row is saved; the next sync pass takes the folder up anyway.
    notice(friendlyError(failure));
    env.emit(EVENT_SYNC_NOW);
    return true;
  }
  notice(doneNotice);
  env.emit(EVENT_SYNC_NOW);
  return true;
}
