// "Rooms": the community's public and private chat groups, live.
import { useCallback, useRef, useState } from 'react';

import { Avatar, EmptyState, RoleBadge } from '../../components/common';
import { env } from '../../core/env';
import { backendMessage, friendlyError } from '../../core/format';
import { useLiveReload } from '../../shell/live';
import {
  addableDjs,
  Composer,
  MessageBody,
  sendChatMessage,
  isPlaceholder,
  mayCreatePrivate,
  mayModerate,
  placeholder,
  useScrollToEnd,
  type ChatMessage,
  type GroupMemberRow,
  type GroupRow,
} from '../chat';
import type { PageProps } from '../types';

const GROUPS_PERIOD_MS = 10_000;
const GROUP_PERIOD_MS = 5_000;

type RoomMessage = ChatMessage & { group_id: string; removed_at?: string | null };

export function RoomsPage({ profile, directory, requestSearch }: PageProps) {
  const [groups, setGroups] = useState<GroupRow[]>([]);
  const [selectedId, setSelectedId] = useState('');
  const [members, setMembers] = useState<GroupMemberRow[]>([]);
  const [messages, setMessages] = useState<RoomMessage[]>([]);
  const [composer, setComposer] = useState('');
  const [newName, setNewName] = useState('');
  const [visibility, setVisibility] = useState<'public' | 'private'>('public');
  const [error, setError] = useState('');
  const [loaded, setLoaded] = useState(false);
  const selected = useRef('');
  selected.current = selectedId;
  const feed = useScrollToEnd(messages);

  const loadGroups = useCallback(async () => {
    const { data, error: failure } = await env.backend.from('groups').select('*').is('archived_at', null).order('created_at', { ascending: true });
    if (failure) {
      setError(friendlyError(failure));
      return;
    }
    const rows = (data as GroupRow[] | null) ?? [];
    setGroups(rows);
    setLoaded(true);
    setSelectedId((current) => (rows.some((row) => row.id === current) ? current : (rows[0]?.id ?? '')));
    setError('');
  }, []);

  const loadGroup = useCallback(async (groupId: string) => {
    if (!groupId) {
      setMembers([]);
      setMessages([]);
      return;
    }
    const [memberAnswer, messageAnswer] = await Promise.all([
      env.backend.from('group_members').select('*, profiles(*)').eq('group_id', groupId).is('removed_at', null),
      env.backend
        .from('messages')
        .select('*, profiles!messages_sender_id_fkey(*)')
        .eq('group_id', groupId)
        .is('removed_at', null)
        .order('created_at', { ascending: true }),
    ]);
    if (selected.current !== groupId) return;
    const failure = memberAnswer.error ?? messageAnswer.error;
    if (failure) {
      setError(friendlyError(failure));
      return;
    }
    setMembers((memberAnswer.data as GroupMemberRow[] | null) ?? []);
    setMessages((messageAnswer.data as RoomMessage[] | null) ?? []);
    setError('');
  }, []);

  useLiveReload(
    () => void loadGroups().catch((failure) => setError(friendlyError(failure))),
    GROUPS_PERIOD_MS,
    `global-rooms-${profile.id}`,
    [{ table: 'groups' }, { table: 'group_members', filter: `user_id=eq.${profile.id}` }],
    [profile.id, loadGroups],
  );

  useLiveReload(
    () => void loadGroup(selectedId).catch((failure) => setError(friendlyError(failure))),
    GROUP_PERIOD_MS,
    selectedId ? `global-group-${selectedId}` : null,
    [
      { table: 'messages', filter: `group_id=eq.${selectedId}` },
      { table: 'group_members', filter: `group_id=eq.${selectedId}` },
    ],
    [selectedId, loadGroup],
  );

  const createGroup = async () => {
    const name = newName.trim();
    if (name.length < 2) return;
    const { error: failure } = await env.backend.rpc('create_chat_group', { group_name: name, group_visibility: visibility });
    if (failure) {
      setError(backendMessage(failure));
      return;
    }
    setNewName('');
    await loadGroups();
  };

  const send = async () => {
    const groupId = selectedId;
    const body = composer.trim();
    if (!groupId || body === '') return;
    const local: RoomMessage = { ...placeholder({ group_id: groupId, removed_at: null }, profile.id, body), profiles: profile };
    await sendChatMessage(local, 'messages', { group_id: groupId, sender_id: profile.id, body }, { setMessages, setComposer, setError }, () =>
      loadGroup(groupId),
    );
  };

  const addMember = async (userId: string) => {
    const group = groups.find((row) => row.id === selectedId);
    if (!userId || !group || group.visibility !== 'private') return;
    const { error: failure } = await env.backend
      .from('group_members')
      .upsert({ group_id: group.id, user_id: userId, member_role: 'member', removed_at: null }, { onConflict: 'group_id,user_id' });
    if (failure) {
      setError(friendlyError(failure));
      return;
    }
    await loadGroup(group.id);
  };

  const withdraw = async (message: RoomMessage) => {
    const answer = window.prompt('Motivo obligatorio para retirar este mensaje:');
    const reason = answer?.trim() ?? '';
    if (reason === '') return;
    const { error: failure } = await env.backend.rpc('moderate_message', { target_message: message.id, reason });
    if (failure) {
      setError(backendMessage(failure));
      return;
    }
    await loadGroup(message.group_id);
  };

  const group = groups.find((row) => row.id === selectedId);
  const moderator = mayModerate(profile, members);
  const candidates = addableDjs(directory, members);

  return (
    <section className="page rooms-page">
      <header className="page-head">
        <div>
          <p className="eyebrow">CHAT PÚBLICO Y PRIVADO EN TIEMPO REAL</p>
          <h1>Rooms</h1>
          <p>Los grupos públicos aparecen para todos. Moderadores y administradores también pueden crear grupos privados.</p>
        </div>
        <form
          className="inline-create room-create"
          onSubmit={(event) => {
            event.preventDefault();
            void createGroup();
          }}
        >
          <input value={newName} placeholder="Nombre del nuevo grupo" aria-label="Nombre del nuevo grupo" onChange={(event) => setNewName(event.target.value)} />
          <select aria-label="Visibilidad del grupo" value={visibility} onChange={(event) => setVisibility(event.target.value as 'public' | 'private')}>
            <option value="public">Público · todos los DJs</option>
            {mayCreatePrivate(profile) && <option value="private">Privado · solo invitados</option>}
          </select>
          <button type="submit" className="primary">
            Crear grupo
          </button>
        </form>
      </header>
      {error && <p className="notice danger">{error}</p>}

      {!loaded ? null : groups.length === 0 ? (
        <EmptyState title="No perteneces a ningún grupo" body="Crea el primero; quedará guardado y tú serás su propietario." />
      ) : (
        <div className="room-grid">
          <nav className="panel room-list">
            {groups.map((row) => (
              <button key={row.id} type="button" className={row.id === selectedId ? 'active' : ''} onClick={() => setSelectedId(row.id)}>
                <strong>
                  {row.visibility === 'private' ? '◆ ' : '◎ '}
                  {row.name}
                </strong>
                <small>{row.description || (row.visibility === 'private' ? 'Privado · solo invitados' : 'Público · todos los DJs')}</small>
              </button>
            ))}
          </nav>

          <div className="panel feed">
            {members.length === 1 && (
              <p className="notice">
                Solo tú estás en esta sala. Tus mensajes se guardan, pero debes agregar otro DJ aprobado para que alguien más los reciba.
              </p>
            )}
            <div className="feed-posts" ref={feed}>
              {messages.length === 0 ? (
                <EmptyState title="Este grupo aún no tiene mensajes" body="Escribe el primer mensaje real." />
              ) : (
                messages.map((message) => (
                  <article key={message.id} className={`post${isPlaceholder(message) ? ' pending' : ''}`}>
                    <Avatar profile={message.profiles} />
                    <div>
                      <header>
                        <strong>{message.profiles?.artist_name || 'DJ'}</strong>
                        <RoleBadge role={message.profiles?.role} />
                        <time>{new Date(message.created_at).toLocaleString()}</time>
                      </header>
                      <MessageBody body={message.body} requestSearch={requestSearch} />
                      {moderator && !isPlaceholder(message) && (
                        <button type="button" className="link danger-link" onClick={() => void withdraw(message)}>
                          ⊘ Vetar mensaje
                        </button>
                      )}
                    </div>
                  </article>
                ))
              )}
            </div>
            <Composer
              profile={profile}
              value={composer}
              placeholder="Mensaje al grupo…"
              label="Mensaje al grupo"
              onChange={setComposer}
              onSend={() => void send()}
            />
          </div>

          <aside className="panel room-aside">
            <h3>Miembros</h3>
            {members.map((member) => (
              <div key={member.user_id} className="member-line">
                <Avatar profile={member.profiles} />
                <span>{member.profiles?.artist_name || 'DJ'}</span>
                <RoleBadge role={member.profiles?.role} />
              </div>
            ))}
            <hr />
            {group?.visibility === 'private' ? (
              moderator ? (
                <>
                  <h3>Agregar DJ al grupo privado</h3>
                  {candidates.length === 0 ? (
                    <p className="muted">Todos los DJs disponibles ya pertenecen al grupo.</p>
                  ) : (
                    <select aria-label="Agregar DJ al grupo privado" value="" onChange={(event) => void addMember(event.target.value)}>
                      <option value="">Seleccionar DJ…</option>
                      {candidates.map((dj) => (
                        <option key={dj.id} value={dj.id}>
                          {dj.artist_name}
                        </option>
                      ))}
                    </select>
                  )}
                </>
              ) : (
                <p className="muted">Grupo privado. Solo propietarios y moderadores pueden agregar DJs.</p>
              )
            ) : (
              <p className="muted">Los DJs aprobados se agregan automáticamente a esta sala pública.</p>
            )}
          </aside>
        </div>
      )}
    </section>
  );
}
