// The shell's background workers: the chart refresh, the shared runtime
// lock and the presence keeper.
import type { Session } from '@supabase/supabase-js';
import { useEffect, useRef } from 'react';

import { BACKEND_PUBLISHABLE_KEY, BACKEND_URL } from '../core/backend';
import { EVENT_CHARTS_UPDATED } from '../core/constants';
import { env } from '../core/env';
import type { BackgroundServiceStatus, ChartEntry, P2pStartStatus, SessionTokens } from '../native/commands';
import { chartEntryItem, mergeChartEntries } from './charts';

const CHART_PERIOD_MS = 300_000;
const PRESENCE_PERIOD_MS = 25_000;
const STATUS_PERIOD_MS = 5_000;
const REFRESH_MARGIN_MS = 120_000;

export async function chartRefreshCycle(alive: () => boolean): Promise<void> {
  const claim = await env.backend.rpc('claim_chart_refresh');
  if (claim.error) throw claim.error;
  if (!claim.data || (Array.isArray(claim.data) && claim.data.length === 0) || !alive()) return;
  const [native, edge] = await Promise.allSettled([
    env.invoke<ChartEntry[]>('fetch_chart_sources'),
    env.backend.functions.invoke('spotify-dominican-chart'),
  ]);
  const nativeEntries = native.status === 'fulfilled' && Array.isArray(native.value) ? native.value : [];
  const edgeAnswer = edge.status === 'fulfilled' && !edge.value.error ? (edge.value.data as { entries?: unknown } | null) : null;
  const edgeEntries = Array.isArray(edgeAnswer?.entries) ? (edgeAnswer!.entries as ChartEntry[]) : [];
  const merged = mergeChartEntries(nativeEntries, edgeEntries);
  if (!alive() || merged.length === 0) return;
  const replaced = await env.backend.rpc('replace_chart_entries', { items: merged.map(chartEntryItem) });
  if (replaced.error) throw replaced.error;
  env.emit(EVENT_CHARTS_UPDATED);
}

export function ChartRefreshWorker({ enabled }: { enabled: boolean }) {
  useEffect(() => {
    if (!enabled) return;
    let alive = true;
    const cycle = () =>
      void chartRefreshCycle(() => alive).catch((error) => env.log('No se pudieron actualizar los charts', error));
    cycle();
    const timer = window.setInterval(cycle, CHART_PERIOD_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [enabled]);
  return null;
}

export function BackgroundRuntimeLock() {
  useEffect(() => {
    if (typeof navigator === 'undefined' || !navigator.locks) return;
    const controller = new AbortController();
    navigator.locks
      .request('selvras-background-runtime', { mode: 'shared', signal: controller.signal }, () =>
        new Promise<void>((resolve) => controller.signal.addEventListener('abort', () => resolve())),
      )
      .catch(() => undefined);
    return () => controller.abort();
  }, []);
  return null;
}

// One presence pass: a fresh session, the native presence service
// configured with it, and the heartbeat.
export async function presenceCycle(sessionId: string, alive: () => boolean): Promise<void> {
  let { data } = await env.backend.auth.getSession();
  let session = data.session;
  const expiresAt = session?.expires_at ?? 0;
  if (!session || expiresAt * 1000 - env.now() < REFRESH_MARGIN_MS) {
    const refreshed = await env.backend.auth.refreshSession();
    session = refreshed.data.session;
  }
  if (!session?.refresh_token) throw new Error('La sesión no tiene renovación disponible.');
  const { endpointId } = await env.invoke<P2pStartStatus>('p2p_start');
  if (!alive()) return;
  await env.invoke('configure_background_presence', {
    supabaseUrl: BACKEND_URL,
    publishableKey: BACKEND_PUBLISHABLE_KEY,
    accessToken: session.access_token,
    refreshToken: session.refresh_token,
    expiresAt: session.expires_at ?? Math.floor(env.now() / 1000) + 300,
    endpointId,
    sessionId,
  });
  await env.backend.rpc('heartbeat_dj_presence', { p_endpoint_id: endpointId });
}

export function PresenceKeeper({
  session,
  onStatus,
}: {
  session: Session;
  onStatus: (status: BackgroundServiceStatus) => void;
}) {
  const sessionId = useRef(env.uuid()).current;
  const userId = session.user.id;
  useEffect(() => {
    let alive = true;
    let stopEvent: (() => void) | null = null;
    env
      .listen<SessionTokens>('slv-background-session-refreshed', (tokens) => {
        void env.backend.auth.setSession({ access_token: tokens.accessToken, refresh_token: tokens.refreshToken });
      })
      .then((unlisten) => {
        if (alive) stopEvent = unlisten;
        else unlisten();
      })
      .catch(() => undefined);
    const cycle = () =>
      void presenceCycle(sessionId, () => alive).catch((error) => env.log('No se pudo actualizar la presencia P2P', error));
    const status = () =>
      void env
        .invoke<BackgroundServiceStatus>('get_background_service_status')
        .then((answer) => {
          if (alive) onStatus(answer);
        })
        .catch(() => undefined);
    cycle();
    status();
    const cycles = window.setInterval(cycle, PRESENCE_PERIOD_MS);
    const statuses = window.setInterval(status, STATUS_PERIOD_MS);
    window.addEventListener('focus', cycle);
    document.addEventListener('visibilitychange', cycle);
    return () => {
      alive = false;
      window.clearInterval(cycles);
      window.clearInterval(statuses);
      stopEvent?.();
      window.removeEventListener('focus', cycle);
      document.removeEventListener('visibilitychange', cycle);
      env.invoke('stop_background_presence', { sessionId }).catch(() => undefined);
    };
  }, [userId, onStatus, sessionId]);
  return null;
}
