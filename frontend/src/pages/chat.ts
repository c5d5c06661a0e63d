// What the rooms and messages pages share: the local placeholder of a
// message being sent, the feed's scrolling, and the rules of who may do what
// in a room.
import { useEffect, useRef } from 'react';

import { nowIso } from '../core/backend';
import { env } from '../core/env';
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
