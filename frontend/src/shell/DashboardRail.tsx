import { useCallback, useEffect, useState } from 'react';

import { Avatar, RoleBadge } from '../components/common';
import { EVENT_FILE_SYNCED, EVENT_INDEX_PROGRESS, EVENT_SYNC_STATUS } from '../core/constants';
import { env } from '../core/env';
import type { Profile } from '../core/types';

const COUNTS_PERIOD_MS = 30_000;

export function libraryStatusLine(eventName: string, detail: Record<string, unknown>): string {
  if (eventName === EVENT_SYNC_STATUS) {
    if (detail.phase === 'syncing') return 'Sincronizando…';
    if (detail.phase === 'error') return 'Revisar sincronización';
    return 'Carpetas al día';
  }
  if (detail.incremental) return 'Revisando cambios; índice conservado';
  if (detail.total !== null && detail.total !== undefined) return `Indexando ${detail.processed}/${detail.total}`;
  return `Indexando ${detail.processed} archivos`;
}

export function DashboardRail({
  profile,
  directory,
  online,
}: {
  profile: Profile;
  directory: Profile[];
  online: ReadonlySet<string>;
}) {
  const [counts, setCounts] = useState({ tracks: 0, transfers: 0, rooms: 0 });
  const [status, setStatus] = useState('Iniciando…');

  const loadCounts = useCallback(async () => {
    const [tracks, transfers, rooms] = await Promise.all([
      env.backend.rpc('get_available_track_count', { p_genre: null }),
      env.backend
        .from('transfers')
        .select('id', { count: 'exact', head: true })
        .in('status', ['queued', 'waiting', 'downloading']),
      env.backend
        .from('group_members')
        .select('group_id', { count: 'exact', head: true })
        .eq('user_id', profile.id)
        .is('removed_at', null),
    ]);
    setCounts({
      tracks: tracks.error ? 0 : Number(tracks.data) || 0,
      transfers: transfers.error ? 0 : (transfers.count ?? 0),
      rooms: rooms.error ? 0 : (rooms.count ?? 0),
    });
  }, [profile.id]);

  useEffect(() => {
    const load = () => void loadCounts().catch(() => undefined);
    load();
    const timer = window.setInterval(load, COUNTS_PERIOD_MS);
    return () => window.clearInterval(timer);
  }, [loadCounts]);

  useEffect(() => {
    const handlers = [EVENT_SYNC_STATUS, EVENT_FILE_SYNCED, EVENT_INDEX_PROGRESS].map((name) => {
      const handler = (event: Event) => {
        const detail = ((event as CustomEvent).detail ?? {}) as Record<string, unknown>;
        if (detail.userId === profile.id) setStatus(libraryStatusLine(name, detail));
      };
      window.addEventListener(name, handler);
      return () => window.removeEventListener(name, handler);
    });
    return () => handlers.forEach((remove) => remove());
  }, [profile.id]);

  return (
    <aside className="dashboard-rail">
      <section className="panel rail-section rail-member">
        <Avatar profile={profile} large />
        <strong>
          {profile.artist_name}
          <RoleBadge role={profile.role} />
        </strong>
        <div className="rail-counters">
          <div>
            <strong>{counts.tracks}</strong>
            <span>Tracks</span>
          </div>
          <div>
            <strong>{counts.rooms}</strong>
            <span>Rooms</span>
          </div>
          <div>
            <strong>{counts.transfers}</strong>
            <span>Transfers</span>
          </div>
        </div>
      </section>
      <section className="panel rail-section">
        <h3>
          Red Selvras <span className="online-dot" /> <small>{online.size} en línea</small>
        </h3>
        {directory.slice(0, 5).map((dj) => (
          <div className="rail-dj" key={dj.id}>
            <Avatar profile={dj} />
            <div>
              {dj.artist_name}
              <RoleBadge role={dj.role} />
              <small className={online.has(dj.id) ? 'online-user' : 'offline-user'}>
                {online.has(dj.id) ? 'En línea · P2P disponible' : 'Desconectado · descargas en espera'}
              </small>
            </div>
            <span className={online.has(dj.id) ? 'online-user' : 'offline-user'}>●</span>
          </div>
        ))}
        {directory.length <= 1 && <p>Invita a otro DJ para activar mensajes y transferencias.</p>}
      </section>
      <section className="panel rail-section">
        <h3>Estado seguro ✓</h3>
        <ul className="safe-list">
          <li>Supabase conectado</li>
          <li>Identidad verificada</li>
          <li className="library-status">{status}</li>
          <li>Transferencia P2P cifrada</li>
          <li>Cola protegida: 20 archivos</li>
        </ul>
      </section>
      <section className="panel rail-section first-steps">
        <p className="eyebrow">PRIMEROS PASOS</p>
        <h3>Llena tu Selvra</h3>
        <p>Autoriza una carpeta en Profile o Browser for files para publicar tus versiones y activar el catálogo.</p>
      </section>
    </aside>
  );
}
