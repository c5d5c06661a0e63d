// Decides what the member sees: the boot screen, the sign-in page, the
// account-state page or the signed-in shell. The update offer shows on every
// screen.
//
// The first screen needs neither the network nor the backend client: without
// a stored session the sign-in page shows at once, and the client, the shell
// (with its pages and workers) and the update offer are scripts of their own,
// loaded after it.
import type { Session } from '@supabase/supabase-js';
import { Suspense, lazy, useCallback, useEffect, useRef, useState } from 'react';

import type { Profile } from '../core/types';
import { BrandMark } from '../components/BrandMark';
import { AccountStatePage } from './AccountStatePage';
import { SignInPage } from './SignInPage';
import { hasStoredSession, loadBackend } from './boot';

const AppShell = lazy(() => import('../shell/AppShell').then((module) => ({ default: module.AppShell })));
const UpdateOverlay = lazy(() =>
  import('../workers/UpdateOverlay').then((module) => ({ default: module.UpdateOverlay })),
);

const PENDING_RELOAD_MS = 3000;
const FIRST_PAINT_WAIT_MS = 250;

function BootScreen() {
  return (
    <div className="boot-screen">
      <BrandMark large />
      <p>Conectando de forma segura…</p>
    </div>
  );
}

export function AppRoot() {
  const [session, setSession] = useState<Session | null>(null);
  const [profile, setProfile] = useState<Profile | null>(null);
  const [storedSession] = useState(hasStoredSession);
  const [loading, setLoading] = useState(storedSession);
  const [backendReady, setBackendReady] = useState(false);
  const mounted = useRef(true);

  const refreshProfile = useCallback(async () => {
    const { backendClient } = await loadBackend();
    if (!mounted.current) return;
    const { data, error } = await backendClient.auth.getSession();
    performance.mark('slv-session');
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
    let unsubscribe: (() => void) | null = null;
    let started = false;
    const start = () => {
      if (started || !mounted.current) return;
      started = true;
      loadBackend()
        .then(({ backendClient }) => {
          if (!mounted.current) return;
          setBackendReady(true);
          void refreshProfile();
          const { data } = backendClient.auth.onAuthStateChange(() => {
            // Never inside the change notification itself.
            window.setTimeout(() => void refreshProfile(), 0);
          });
          unsubscribe = () => data.subscription.unsubscribe();
        })
        .catch((error) => console.error('The backend client did not load', error));
    };
    // With a stored session the client is needed at once; otherwise the
    // sign-in page is painted first (the timer covers a window that draws no
    // frames, such as one started hidden).
    let frame = 0;
    let fallback = 0;
    if (storedSession) {
      start();
    } else {
      frame = window.requestAnimationFrame(() => window.setTimeout(start, 0));
      fallback = window.setTimeout(start, FIRST_PAINT_WAIT_MS);
    }
    return () => {
      mounted.current = false;
      window.cancelAnimationFrame(frame);
      window.clearTimeout(fallback);
      unsubscribe?.();
    };
  }, [refreshProfile, storedSession]);

  const userId = session?.user.id;
  const status = profile?.status;
  useEffect(() => {
    if (!userId || status === 'active') return;
    const timer = window.setInterval(() => void refreshProfile(), PENDING_RELOAD_MS);
    return () => window.clearInterval(timer);
  }, [userId, status, refreshProfile]);

  let screen;
  if (loading) {
    screen = <BootScreen />;
  } else if (!session) {
    screen = <SignInPage />;
  } else if (!profile || profile.status !== 'active') {
    screen = <AccountStatePage profile={profile} />;
  } else {
    screen = (
      <Suspense fallback={<BootScreen />}>
        <AppShell session={session} profile={profile} refreshProfile={refreshProfile} />
      </Suspense>
    );
  }
  return (
    <>
      {backendReady && (
        <Suspense fallback={null}>
          <UpdateOverlay />
        </Suspense>
      )}
      {screen}
    </>
  );
}
