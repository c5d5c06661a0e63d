// The administration page's rules as pure functions: which actions a
// member's line offers, the texts of refresh orders and the notices.
import type { Profile } from '../../core/types';

export interface AdminMember {
  id: string;
  artist_name: string | null;
  email: string | null;
  status: string | null;
  role: string | null;
  professional_link: string | null;
  photo_url: string | null;
}

export interface AdminFolder {
  folder_id: string;
  folder_name: string | null;
  artist_name: string | null;
  file_count: number | string | null;
  browser_visible: boolean;
  enabled: boolean;
}

export interface AdminGroup {
  group_id: string;
  group_name: string;
  visibility: string;
  creator_name: string | null;
  member_count: number | string | null;
  message_count: number | string | null;
}

export interface AdminActivity {
  activity_id: string;
  actor_name: string | null;
  actor_role: string | null;
  summary: string | null;
  created_at: string;
}

export interface RefreshRequest {
  request_id: string;
  artist_name: string | null;
  status: string;
  changed_files: number | null;
  failure_message: string | null;
  created_at: string;
}

export type MemberAction =
  | { kind: 'review'; label: 'Reactivar' | 'Suspender'; status: 'active' | 'suspended' }
  | { kind: 'role'; label: string; role: 'admin' | 'moderator' | 'dj'; pair: 'admin' | 'moderator' };

// The actions on a member's line: none on the owner's or the member's own.
export function memberActions(member: AdminMember, me: Pick<Profile, 'id'>): MemberAction[] {
  if (member.role === 'owner' || member.id === me.id) return [];
  const actions: MemberAction[] = [];
  if (member.status !== 'active') actions.push({ kind: 'review', label: 'Reactivar', status: 'active' });
  actions.push(
    member.role === 'admin'
      ? { kind: 'role', label: 'Quitar Admin', role: 'dj', pair: 'admin' }
      : { kind: 'role', label: 'Hacer Admin', role: 'admin', pair: 'admin' },
  );
  actions.push(
    member.role === 'moderator'
      ? { kind: 'role', label: 'Quitar Moderador', role: 'dj', pair: 'moderator' }
      : { kind: 'role', label: 'Hacer Moderador', role: 'moderator', pair: 'moderator' },
  );
  actions.push({ kind: 'review', label: 'Suspender', status: 'suspended' });
  return actions;
}

export const roleDisplayName = (role: string) => (role === 'admin' ? 'Admin' : role === 'moderator' ? 'Moderador' : 'DJ');

export function reviewNote(status: string, approver: string): string {
  return status === 'active' ? `Autorizado desde el panel de Admin por ${approver}` : `Estado ${status} asignado por ${approver}`;
}

export const DEFAULT_ROLE_REASON = 'Cambio autorizado desde el panel de Admin';

export function refreshStateText(request: RefreshRequest): string {
  switch (request.status) {
    case 'pending':
      return 'En espera del DJ';
    case 'running':
      return 'Revisando cambios';
    case 'completed':
      return `${request.changed_files ?? 0} cambios publicados`;
    default:
      return request.failure_message || 'Error';
  }
}

export function refreshDotClass(status: string): string {
  return status === 'pending' || status === 'running' || status === 'completed' ? `dot-${status}` : 'dot-failed';
}

export const count = (value: unknown) => Number(value ?? 0) || 0;

export function removalNotice(answer: { deleted_tracks?: unknown; deleted_offers?: unknown; deleted_transfers?: unknown }): string {
  return (
    `Carpeta eliminada y verificada. ${count(answer.deleted_tracks)} archivos, ${count(answer.deleted_offers)} ofertas y ` +
    `${count(answer.deleted_transfers)} transferencias relacionadas fueron retirados.`
  );
}
