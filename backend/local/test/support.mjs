// A private community for one test file: a backend of its own (with the
// folder settings given, if any), its protected owner, and members signed in
// through the client library itself.

import { createClient } from '@supabase/supabase-js';
import WebSocket from 'ws';
import { startBackend } from '../testing.mjs';

export const PASSWORD = 'secret123';

export async function openCommunity({ settings } = {}) {
  const backend = await startBackend({ settings });
  const clients = [];
  const newClient = () => {
    const client = createClient(backend.url, backend.publishableKey, {
      auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
      realtime: { transport: WebSocket },
    });
    clients.push(client);
    return client;
  };
  const serviceClient = createClient(backend.url, backend.serviceRoleKey, {
    auth: { persistSession: false, autoRefreshToken: false },
    realtime: { transport: WebSocket },
  });
  clients.push(serviceClient);

  const ownerAccount = { email: 'owner@selvras.test', password: 'owner-pass-1' };
  const made = await backend.createOwner({ ...ownerAccount, name: 'Dueña Selvras' });
  const ownerClient = newClient();
  const signedIn = await ownerClient.auth.signInWithPassword(ownerAccount);
  if (signedIn.error) throw signedIn.error;
  const owner = { client: ownerClient, id: made.id, email: ownerAccount.email };

  let count = 0;
  // Signs up a member; unless told otherwise the owner approves them (with a
  // role) right away.
  async function member(name, { approve = true, role = 'dj' } = {}) {
    const client = newClient();
    const email = `dj${++count}-${Date.now()}@selvras.test`;
    const { data, error } = await client.auth.signUp({
      email, password: PASSWORD, options: { data: { artist_name: name, professional_link: '' } },
    });
    if (error) throw error;
    const id = data.session.user.id;
    if (approve) {
      const review = await ownerClient.rpc('review_profile',
        { target_user: id, new_status: 'active', new_role: role, note: 'aprobado en la prueba' });
      if (review.error) throw new Error(`approval failed: ${review.error.message}`);
    }
    return { client, id, email, name };
  }

  return {
    backend,
    owner,
    serviceClient,
    newClient,
    member,
    async close() {
      await Promise.allSettled(clients.map((c) => c.removeAllChannels()));
      await backend.stop();
    },
  };
}

// Calls a procedure and fails the test with the backend's message on error.
export async function ok(promise) {
  const { data, error } = await promise;
  if (error) throw new Error(`${error.code ?? ''} ${error.message}`);
  return data;
}
