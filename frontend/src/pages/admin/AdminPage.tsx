// "Admin": members, roles, catalog refresh orders, published folders, chat
// groups and the audit log, for owners and admins. The backend decides
// what each member may do; a refused call shows its reason.
import { useCallback, useEffect, useState } from 'react';

import { Avatar, roleLabel } from '../../components/common';
import { env } from '../../core/env';
import { friendlyError } from '../../core/format';
import type { PageProps } from '../types';
import {
  count,
  DEFAULT_ROLE_REASON,
  memberActions,
  refreshDotClass,
  refreshStateText,
  removalNotice,
  reviewNote,
  roleDisplayName,
  type AdminActivity,
  type AdminFolder,
  type AdminGroup,
  type AdminMember,
  type MemberAction,
  type RefreshRequest,
} from './admin';

const SHOWN_REFRESH_REQUESTS = 12;

interface AdminLists {
  members: AdminMember[];
  folders: AdminFolder[];
  groups: AdminGroup[];
  activity: AdminActivity[];
  refreshes: RefreshRequest[];
}

const EMPTY: AdminLists = { members: [], folders: [], groups: [], activity: [], refreshes: [] };

type Answer = { data: unknown; error: unknown };
const call = (name: string, args?: Record<string, unknown>): Promise<Answer> =>
  Promise.resolve(env.backend.rpc(name, args)).then(
    (answer) => answer as Answer,
    (error) => ({ data: null, error }),
  );
const list = <T,>(answer: Answer): T[] => (!answer.error && Array.isArray(answer.data) ? (answer.data as T[]) : []);

const badgeClass = (role: string | null) =>
  role === 'moderator' ? 'role-badge moderator' : role === 'owner' || role === 'admin' ? 'role-badge administrator' : 'role-badge dj';

export function AdminPage({ profile }: PageProps) {
  const [lists, setLists] = useState<AdminLists>(EMPTY);
  const [notice, setNotice] = useState('');
  const [sending, setSending] = useState('');
  const [reviewing, setReviewing] = useState('');
  const [changingRole, setChangingRole] = useState('');
  const [savingFolder, setSavingFolder] = useState('');
  const [removingFolder, setRemovingFolder] = useState('');
  const [deletingGroup, setDeletingGroup] = useState('');
  const isOwner = profile.role === 'owner';
  const me = profile.artist_name ?? '';

  const loadAdminData = useCallback(async () => {
    const answers = await Promise.all([
      call('admin_list_profiles'),
      call('admin_list_music_folders'),
      call('admin_list_chat_groups'),
      call('admin_list_activity', { page_offset: 0, page_limit: 200 }),
      call('admin_list_catalog_refresh_requests', { page_limit: 100 }),
    ]);
    const failed = answers.find((answer) => answer.error);
    if (failed) setNotice(friendlyError(failed.error));
    const [members, folders, groups, activity, refreshes] = answers;
    setLists({
      members: list(members),
      folders: list(folders),
      groups: list(groups),
      activity: list(activity),
      refreshes: list(refreshes),
    });
  }, []);

  useEffect(() => {
    void loadAdminData();
    const reload = () => void loadAdminData();
    let channel = env.backend.channel('admin-music-folders');
    for (const table of ['profiles', 'music_folders', 'groups', 'catalog_refresh_requests']) {
      channel = channel.on('postgres_changes' as never, { event: '*', schema: 'public', table } as never, reload as never);
    }
    channel = channel.on('postgres_changes' as never, { event: 'INSERT', schema: 'public', table: 'admin_audit_log' } as never, reload as never);
    channel.subscribe();
    return () => void env.backend.removeChannel(channel);
  }, [loadAdminData]);

  const reviewMember = async (member: AdminMember, status: 'active' | 'suspended') => {
    if (status === 'active' && !window.confirm(`¿Autorizar el acceso de ${member.artist_name} a Selvras?`)) return;
    setReviewing(member.id);
    const { error } = await call('review_profile', {
      target_user: member.id,
      new_status: status,
      new_role: member.role,
      note: reviewNote(status, me),
    });
    if (error) setNotice(friendlyError(error));
    else {
      setNotice(status === 'active' ? `${member.artist_name} fue autorizado y ya puede entrar a Selvras.` : 'Cuenta actualizada.');
      await loadAdminData();
    }
    setReviewing('');
  };

  const changeMemberRole = async (member: AdminMember, role: 'admin' | 'moderator' | 'dj') => {
    const name = roleDisplayName(role);
    if (!window.confirm(`¿Cambiar el rol de ${member.artist_name} de ${member.role} a ${name}?`)) return;
    const answer = window.prompt('Motivo del cambio de rol (quedará en el registro):');
    const reason = answer && answer.trim() !== '' ? answer.trim() : DEFAULT_ROLE_REASON;
    setChangingRole(member.id);
    const { error } = await call('admin_set_profile_role', { target_user: member.id, new_role: role, reason });
    if (error) setNotice(friendlyError(error));
    else {
      setNotice(`${member.artist_name} ahora tiene el rol ${name}.`);
      await loadAdminData();
    }
    setChangingRole('');
  };

  const requestCatalogRefresh = async (member: AdminMember | null) => {
    const name = member ? member.artist_name : 'todos los DJs';
    if (!window.confirm(`¿Solicitar una actualización incremental para ${name}? El catálogo existente se conservará.`)) return;
    setSending(member ? member.id : 'all');
    const { data, error } = await call('admin_request_catalog_refresh', { target_user: member ? member.id : null });
    setNotice(
      error
        ? friendlyError(error)
        : `Actualización incremental enviada a ${count(data)} DJ(s). No se borrará ni reconstruirá el catálogo existente.`,
    );
    setSending('');
    await loadAdminData();
  };

  const setFolderVisibility = async (folder: AdminFolder, visible: boolean) => {
    setSavingFolder(folder.folder_id);
    const { error } = await call('set_folder_browser_visibility', { target_folder: folder.folder_id, is_visible: visible });
    if (error) setNotice(friendlyError(error));
    else {
      setLists((current) => ({
        ...current,
        folders: current.folders.map((row) => (row.folder_id === folder.folder_id ? { ...row, browser_visible: visible } : row)),
      }));
      setNotice(
        visible
          ? `“${folder.folder_name}” vuelve a mostrarse en Browser Files.`
          : `“${folder.folder_name}” está oculta en Browser Files, pero sus archivos siguen apareciendo en Search.`,
      );
    }
    setSavingFolder('');
  };

  const removePublishedFolder = async (folder: AdminFolder) => {
    if (!window.confirm(`¿Remover “${folder.folder_name}” de la colección de ${folder.artist_name}? Los archivos dejarán de publicarse.`)) return;
    setRemovingFolder(folder.folder_id);
    setNotice(`Removiendo “${folder.folder_name}”…`);
    const removal = await call('admin_remove_music_folder', { target_folder: folder.folder_id });
    if (removal.error) setNotice(friendlyError(removal.error));
    else {
      const check = await call('admin_list_music_folders');
      const answer = (removal.data ?? {}) as { removed?: unknown };
      const fresh = list<AdminFolder>(check);
      if (check.error) setNotice(`La carpeta fue procesada, pero no se pudo verificar el resultado: ${friendlyError(check.error)}`);
      else if (answer.removed !== true || fresh.some((row) => row.folder_id === folder.folder_id)) {
        setNotice('El servidor no confirmó la eliminación. La carpeta continúa registrada y no se ocultó el error.');
      } else {
        setLists((current) => ({ ...current, folders: fresh }));
        setNotice(removalNotice(removal.data as Record<string, unknown>));
      }
    }
    setRemovingFolder('');
  };

  const deleteChatGroup = async (group: AdminGroup) => {
    if (!window.confirm(`¿Eliminar permanentemente el grupo “${group.group_name}”? Se eliminarán sus miembros y mensajes.`)) return;
    setDeletingGroup(group.group_id);
    setNotice(`Eliminando el grupo “${group.group_name}”…`);
    const { data, error } = await call('admin_delete_chat_group', { target_group: group.group_id });
    if (error) setNotice(friendlyError(error));
    else {
      const answer = (data ?? {}) as { deleted_members?: unknown; deleted_messages?: unknown };
      setLists((current) => ({ ...current, groups: current.groups.filter((row) => row.group_id !== group.group_id) }));
      setNotice(`Grupo eliminado. ${count(answer.deleted_members)} miembros y ${count(answer.deleted_messages)} mensajes fueron retirados.`);
      await loadAdminData();
    }
    setDeletingGroup('');
  };

  const runAction = (member: AdminMember, action: MemberAction) =>
    action.kind === 'review' ? void reviewMember(member, action.status) : void changeMemberRole(member, action.role);

  const activeFolders = lists.folders.filter((folder) => folder.enabled);

  return (
    <section className="page admin-page">
      <header className="page-head">
        <div>
          <p className="eyebrow">PANEL ADMIN</p>
          <h1>Admin</h1>
          <p>Administra usuarios, roles y comunidad.</p>
        </div>
      </header>
      {notice && <p className="admin-notice">{notice}</p>}

      <div className="panel admin-section">
        <p className="eyebrow">ACTUALIZACIÓN INCREMENTAL</p>
        <div className="admin-section-head">
          <div>
            <h2>Actualizar catálogos DJ</h2>
            <p>Envía una orden remota. Cada equipo conservará su índice y publicará solamente archivos nuevos o modificados.</p>
          </div>
          <button type="button" className="primary" disabled={sending !== ''} onClick={() => void requestCatalogRefresh(null)}>
            {sending === 'all' ? 'Enviando…' : '↻ Actualizar toda la red'}
          </button>
        </div>
        <div className="refresh-grid">
          {lists.members.map((member) => (
            <button key={member.id} type="button" className="refresh-member" disabled={sending !== ''} onClick={() => void requestCatalogRefresh(member)}>
              <Avatar profile={member} />
              <span>
                <strong>{member.artist_name}</strong>
                <small>Actualizar sin borrar catálogo</small>
              </span>
              <span className="refresh-sign">{sending === member.id ? 'Enviando…' : '↻'}</span>
            </button>
          ))}
        </div>
        {lists.refreshes.length > 0 && (
          <ul className="admin-list refresh-lines">
            {lists.refreshes.slice(0, SHOWN_REFRESH_REQUESTS).map((request) => (
              <li key={request.request_id}>
                <span className={`status-dot ${refreshDotClass(request.status)}`}>●</span>
                <strong>{request.artist_name}</strong>
                <span>{refreshStateText(request)}</span>
                <time>{new Date(request.created_at).toLocaleString()}</time>
              </li>
            ))}
          </ul>
        )}
      </div>

      <div className="panel admin-section">
        <p className="eyebrow">USUARIOS</p>
        <div className="admin-section-head">
          <h2>Miembros de Selvras</h2>
          <span className="pill">{lists.members.length} registrados</span>
        </div>
        <ul className="admin-list member-list">
          {lists.members.map((member) => {
            const owner = member.role === 'owner';
            return (
              <li key={member.id} className={owner ? 'owner-line' : ''}>
                <Avatar profile={member} />
                <div className="member-info">
                  <strong>
                    {member.artist_name} <span className={badgeClass(member.role)}>{roleLabel(member.role)}</span>
                  </strong>
                  <small>
                    {member.email} · {member.status}
                  </small>
                  <small>
                    {owner
                      ? 'Cuenta creadora: ningún administrador puede cambiar su rol, suspenderla ni eliminarla.'
                      : member.professional_link || 'Sin enlace profesional'}
                  </small>
                </div>
                <div className="member-actions">
                  {memberActions(member, profile).map((action) => (
                    <button
                      key={action.label}
                      type="button"
                      className={action.label === 'Suspender' ? 'secondary small danger' : 'secondary small'}
                      disabled={
                        action.kind === 'role'
                          ? changingRole === member.id
                          : action.status === 'active' && reviewing === member.id
                      }
                      onClick={() => runAction(member, action)}
                    >
                      {action.label}
                    </button>
                  ))}
                </div>
              </li>
            );
          })}
        </ul>
      </div>

      <div className="panel admin-section">
        <p className="eyebrow">COLECCIÓN PUBLICADA</p>
        <div className="admin-section-head">
          <h2>Carpetas de los DJs</h2>
          <span className="pill">{activeFolders.length} activas</span>
        </div>
        <ul className="admin-list folder-list">
          {activeFolders.map((folder) => (
            <li key={folder.folder_id}>
              <span className="folder-sign">▣</span>
              <div className="member-info">
                <strong>{folder.folder_name}</strong>
                <small>
                  {folder.artist_name} · {count(folder.file_count)} archivos ·{' '}
                  {folder.browser_visible ? 'visible en Browser Files' : 'oculta en Browser Files'}
                </small>
              </div>
              {isOwner ? (
                <div className="member-actions">
                  <button
                    type="button"
                    className="secondary small"
                    disabled={savingFolder === folder.folder_id || removingFolder === folder.folder_id}
                    onClick={() => void setFolderVisibility(folder, !folder.browser_visible)}
                  >
                    {savingFolder === folder.folder_id ? 'Guardando…' : folder.browser_visible ? 'Ocultar en Browser' : 'Mostrar en Browser'}
                  </button>
                  <button
                    type="button"
                    className="secondary small danger"
                    disabled={removingFolder === folder.folder_id}
                    onClick={() => void removePublishedFolder(folder)}
                  >
                    {removingFolder === folder.folder_id ? 'Removiendo…' : 'Remover carpeta'}
                  </button>
                </div>
              ) : (
                <span className="muted">Solo admin protegido</span>
              )}
            </li>
          ))}
        </ul>
      </div>

      <div className="panel admin-section">
        <p className="eyebrow">ADMINISTRACIÓN DE CHAT</p>
        <div className="admin-section-head">
          <h2>Grupos públicos y privados</h2>
          <span className="pill">{lists.groups.length} grupos</span>
        </div>
        <ul className="admin-list group-list">
          {lists.groups.map((group) => (
            <li key={group.group_id}>
              <span className="folder-sign">{group.visibility === 'private' ? '◆' : '◎'}</span>
              <div className="member-info">
                <strong>{group.group_name}</strong>
                <small>
                  {group.visibility === 'private' ? 'Privado' : 'Público'} · creado por {group.creator_name} · {count(group.member_count)} miembros ·{' '}
                  {count(group.message_count)} mensajes
                </small>
              </div>
              <button
                type="button"
                className="secondary small danger"
                disabled={deletingGroup === group.group_id}
                onClick={() => void deleteChatGroup(group)}
              >
                {deletingGroup === group.group_id ? 'Eliminando…' : 'Eliminar grupo'}
              </button>
            </li>
          ))}
        </ul>
      </div>

      <div className="panel admin-section">
        <p className="eyebrow">REGISTRO INMUTABLE</p>
        <div className="admin-section-head">
          <h2>Actividad de administradores y moderadores</h2>
          <span className="pill">{lists.activity.length} acciones recientes</span>
        </div>
        {lists.activity.length === 0 ? (
          <p className="muted">No hay modificaciones administrativas registradas todavía.</p>
        ) : (
          <ul className="admin-list activity-list">
            {lists.activity.map((row) => (
              <li key={row.activity_id}>
                <span className={`activity-mark${row.actor_role === 'moderator' ? ' moderator' : ''}`}>
                  {row.actor_role === 'moderator' ? '⬢' : '◆'}
                </span>
                <div className="member-info">
                  <strong>
                    {row.actor_name} <small className="actor-role">{(row.actor_role ?? '').toUpperCase()}</small>
                  </strong>
                  <small>{row.summary}</small>
                </div>
                <time>{new Date(row.created_at).toLocaleString()}</time>
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}
