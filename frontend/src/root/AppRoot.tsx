// Decides what the member sees: the boot screen, the sign-in page, the
// account-state page or the signed-in shell. The update offer shows on every
// screen.
import type { Session } from '@supabase/supabase-js';
import { useCallback, useEffect, useRef, useState } from 'react';

import { backendClient } from '../core/backend';
import type { Profile } from '../core/types';
import { BrandMark } from '../components/common';
import { AppShell } from '../shell/AppShell';
import { UpdateOverlay } from '../workers/UpdateOverlay';
import { AccountStatePage } from './AccountStatePage';
import { SignInPage } from './SignInPage';

const PENDING_RELOAD_MS = 3000;

export function AppRoot() {
  const [session, setSession] = useState<Session | null>(null);
  const [profile, setProfile] = useState<Profile | null>(null);
  const [loading, setLoading] = useState(true);
  const mounted = useRef(true);

  const refreshProfile = useCallback(async () => {
    const { data, error } = await backendClient.auth.getSession();
    if (error || !mounted.current) return;
    const current = data.session;
    setSession(current);
    if (!current) {
      setProfile(null);
      setLoading(false);
      return;
    }
    const answer = await backendClient.from('profiles').select('*').eq('id', current.user.id).maybeSingle();
    if (!mounted.current) return;
    setProfile(answer.error ? null : ((answer.data as Profile | null) ?? null));
    setLoading(false);
  }, []);

  useEffect(() => {
    mounted.current = true;
    void refreshProfile();
    const { data } = backendClient.auth.onAuthStateChange(() => {
      // Never inside the change notification itself.
      window.setTimeout(() => void refreshProfile(), 0);
    });
    return () => {
      mounted.current = false;
      data.subscription.unsubscribe();
    };
  }, [refreshProfile]);

  const userId = session?.user.id;
  const status = profile?.status;
  useEffect(() => {
    if (!userId || status === 'active') return;
    const timer = window.setInterval(() => void refreshProfile(), PENDING_RELOAD_MS);
    return () => window.clearInterval(timer);
  }, [userId, status, refreshProfile]);

  let screen;
  if (loading) {
    screen = (
      <div className="boot-screen">
        <BrandMark large />
        <p>Conectando de forma segura…</p>
      </div>
    );
  } else if (!session) {
    screen = <SignInPage />;
  } else if (!profile || profile.status !== 'active') {
    screen = <AccountStatePage profile={profile} />;
  } else {
    screen = <AppShell session={session} profile={profile} refreshProfile={refreshProfile} />;
  }
  return (
    <>
      <UpdateOverlay />
      {screen}
    </>
  );
}
