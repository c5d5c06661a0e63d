// What the rooms and messages pages share: sending with a local
// placeholder, the composer, a message's body, the feed's scrolling, and the
// rules of who may do what in a room.
import { useEffect, useRef, type Dispatch, type SetStateAction } from 'react';

import { Avatar } from '../components/common';
import { nowIso } from '../core/backend';
import { env } from '../core/env';
import { backendMessage } from '../core/format';
import type { Profile } from '../core/types';

export interface GroupRow {
  id: string;
  name: string;
  description?: string | null;
  visibility: 'public' | 'private' | string;
  archived_at?: string | null;
  created_at?: string;
}

export interface GroupMemberRow {
  group_id: string;
  user_id: string;
  member_role: 'owner' | 'moderator' | 'member' | string;
  removed_at?: string | null;
  profiles?: Profile | null;
}

export interface ChatMessage {
  id: string;
  sender_id: string;
  body: string;
  created_at: string;
  profiles?: Profile | null;
}

export const isPlaceholder = (message: { id: string }) => message.id.startsWith('local-');

export function placeholder<T extends object>(fields: T, senderId: string, body: string): T & ChatMessage {
  return { ...fields, id: `local-${env.uuid()}`, sender_id: senderId, body, created_at: nowIso() };
}

export function mayModerate(profile: Pick<Profile, 'id' | 'role'>, members: GroupMemberRow[]): boolean {
  const own = members.find((member) => member.user_id === profile.id);
  return own?.member_role === 'owner' || own?.member_role === 'moderator' || profile.role === 'owner' || profile.role === 'admin';
}

export const mayCreatePrivate = (profile: Pick<Profile, 'role'>) =>
  profile.role === 'owner' || profile.role === 'admin' || profile.role === 'moderator';

// The directory's DJs who are not members of the group, by artist name.
export function addableDjs(directory: Profile[], members: GroupMemberRow[]): Profile[] {
  const inside = new Set(members.map((member) => member.user_id));
  return directory
    .filter((dj) => !inside.has(dj.id))
    .sort((a, b) => (a.artist_name ?? '').localeCompare(b.artist_name ?? ''));
}

// Keeps a feed scrolled to its newest message.
export function useScrollToEnd(dependency: unknown) {
  const element = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const feed = element.current;
    if (feed) feed.scrollTo({ top: feed.scrollHeight, behavior: 'smooth' });
  }, [dependency]);
  return element;
}

export interface ChatState<M> {
  setMessages: Dispatch<SetStateAction<M[]>>;
  setComposer: (text: string) => void;
  setError: (text: string) => void;
}

// Shows the message at once as a placeholder and stores it; a refused one
// leaves the feed and its text returns to the composer.
export async function sendChatMessage<M extends ChatMessage>(
  local: M,
  table: string,
  row: Record<string, unknown>,
  state: ChatState<M>,
  reload: () => Promise<void>,
): Promise<void> {
  state.setComposer('');
  state.setMessages((current) => [...current, local]);
  const { error } = await env.backend.from(table).insert(row);
  if (error) {
    state.setMessages((current) => current.filter((message) => message.id !== local.id));
    state.setComposer(local.body);
    state.setError(backendMessage(error));
    return;
  }
  state.setError('');
  await reload();
}

export function MessageBody({ body, requestSearch }: { body: string; requestSearch: (text: string) => void }) {
  return (
    <p title="Doble clic para abrir Search con este título" onDoubleClick={() => requestSearch(body)}>
      {body}
    </p>
  );
}

export function Composer(props: {
  profile: Profile;
  value: string;
  placeholder: string;
  label: string;
  onChange: (text: string) => void;
  onSend: () => void;
}) {
  return (
    <form
      className="composer"
      onSubmit={(event) => {
        event.preventDefault();
        props.onSend();
      }}
    >
      <Avatar profile={props.profile} />
      <input value={props.value} placeholder={props.placeholder} aria-label={props.label} onChange={(event) => props.onChange(event.target.value)} />
      <button type="submit" className="primary">
        Enviar
      </button>
    </form>
  );
}
