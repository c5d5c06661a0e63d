// "Messages": two-person conversations between DJs, live.
import { useEffect, useMemo, useRef, useState } from 'react';

import { Avatar, EmptyState, RoleBadge } from '../../components/common';
import { env } from '../../core/env';
import { backendMessage, friendlyError } from '../../core/format';
import { useLiveReload } from '../../shell/live';
import { Composer, isPlaceholder, MessageBody, placeholder, sendChatMessage, useScrollToEnd, type ChatMessage } from '../chat';
import type { PageProps } from '../types';

const MESSAGES_PERIOD_MS = 30_000;

type DirectMessage = ChatMessage & { conversation_id: string; read_at?: string | null };

export function MessagesPage({ profile, directory, requestSearch }: PageProps) {
  const contacts = useMemo(() => directory.filter((dj) => dj.id !== profile.id), [directory, profile.id]);
  const [contactId, setContactId] = useState('');
  const [conversation, setConversation] = useState('');
  const [messages, setMessages] = useState<DirectMessage[]>([]);
  const [composer, setComposer] = useState('');
  const [error, setError] = useState('');
  const selectedContact = useRef('');
  selectedContact.current = contactId;
  const currentConversation = useRef('');
  currentConversation.current = conversation;
  const feed = useScrollToEnd(messages);

  // The first contact is chosen as soon as there is one.
  useEffect(() => {
    if (!contactId && contacts.length > 0) setContactId(contacts[0].id);
  }, [contactId, contacts]);

  useEffect(() => {
    setConversation('');
    setMessages([]);
    if (!contactId) return;
    setError('');
    const asked = contactId;
    env.backend.rpc('open_direct_conversation', { target_user: asked }).then(
      ({ data, error: failure }) => {
        if (selectedContact.current !== asked) return;
        if (failure) setError(friendlyError(failure));
        else if (typeof data === 'string' && data !== '') setConversation(data);
        else setError(friendlyError(null));
      },
      (failure) => {
        if (selectedContact.current === asked) setError(friendlyError(failure));
      },
    );
  }, [contactId]);

  const loadMessages = async (conversationId: string) => {
    const { data, error: failure } = await env.backend
      .from('direct_messages')
      .select('*')
      .eq('conversation_id', conversationId)
      .is('removed_at', null)
      .order('created_at', { ascending: true });
    if (failure) {
      setError(backendMessage(failure));
      return;
    }
    if (currentConversation.current === conversationId) setMessages((data as DirectMessage[] | null) ?? []);
  };

  useLiveReload(
    () => {
      if (conversation) void loadMessages(conversation).catch((failure) => setError(friendlyError(failure)));
    },
    MESSAGES_PERIOD_MS,
    conversation ? `direct-${conversation}` : null,
    [{ table: 'direct_messages', filter: `conversation_id=eq.${conversation}` }],
    [conversation],
  );

  const send = async () => {
    const conversationId = conversation;
    const body = composer.trim();
    if (!conversationId || body === '') return;
    const local: DirectMessage = placeholder({ conversation_id: conversationId, read_at: null }, profile.id, body);
    await sendChatMessage(
      local,
      'direct_messages',
      { conversation_id: conversationId, sender_id: profile.id, body },
      { setMessages, setComposer, setError },
      () => loadMessages(conversationId),
    );
  };

  const contact = directory.find((dj) => dj.id === contactId);

  return (
    <section className="page messages-page">
      <header className="page-head">
        <div>
          <p className="eyebrow">PRIVADO · SOLO DOS PARTICIPANTES</p>
          <h1>Messages</h1>
          <p>Mensajes directos y en tiempo real entre DJs verificados.</p>
        </div>
      </header>
      {error && <p className="notice danger">{error}</p>}
      {contacts.length === 0 && (
        <p className="notice">No hay otro DJ aprobado todavía. Los mensajes privados se activarán cuando apruebes al próximo miembro.</p>
      )}
      <div className="direct-grid">
        <nav className="panel direct-contacts">
          {contacts.map((dj) => (
            <button key={dj.id} type="button" className={dj.id === contactId ? 'active' : ''} onClick={() => setContactId(dj.id)}>
              <Avatar profile={dj} />
              <span>
                <strong>{dj.artist_name}</strong>
                <small>Mensaje privado</small>
              </span>
            </button>
          ))}
        </nav>
        <div className="panel direct-chat">
          {contact && (
            <header className="direct-head">
              <Avatar profile={contact} />
              <div>
                <strong>
                  {contact.artist_name} <RoleBadge role={contact.role} />
                </strong>
                <small>Conversación privada</small>
              </div>
            </header>
          )}
          <div className="direct-feed" ref={feed}>
            {messages.length === 0 ? (
              <EmptyState title="Sin mensajes todavía" body="Escribe el primer mensaje privado." />
            ) : (
              messages.map((message) => {
                const mine = message.sender_id === profile.id;
                const author = mine ? profile : contact;
                return (
                  <article key={message.id} className={`direct-message${mine ? ' mine' : ''}${isPlaceholder(message) ? ' pending' : ''}`}>
                    <Avatar profile={author} />
                    <div>
                      <strong>{author?.artist_name || 'DJ'}</strong>
                      <MessageBody body={message.body} requestSearch={requestSearch} />
                      <time>{new Date(message.created_at).toLocaleString()}</time>
                    </div>
                  </article>
                );
              })
            )}
          </div>
          <Composer
            profile={profile}
            value={composer}
            placeholder={`Mensaje privado a ${contact?.artist_name || 'DJ'}…`}
            label="Mensaje privado"
            onChange={setComposer}
            onSend={() => void send()}
          />
        </div>
      </div>
    </section>
  );
}
