// "Transfers": the member's downloads and uploads with live progress from
// the transfer service, the download credit, filters, cancellation of open
// downloads and playback of finished ones.
import { useCallback, useEffect, useMemo, useState } from 'react';

import { EmptyState } from '../../components/common';
import { firstRow, nowIso } from '../../core/backend';
import { batchEvery } from '../../core/batches';
import { env } from '../../core/env';
import { formatBytes, friendlyError } from '../../core/format';
import type { Transfer } from '../../core/types';
import type { TransferProgress } from '../../native/commands';
import { useLiveReload } from '../../shell/live';
import { useRequestCounter } from '../paging';
import type { PageProps } from '../types';
import {
  cancelledEntry,
  FILTERS,
  isOpenPhase,
  matchesFilter,
  phaseOf,
  rowFigures,
  statusText,
  waitingCount,
  withProgressEvents,
  type LiveProgress,
  type TransferFilter,
} from './rows';

const RELOAD_MS = 30_000;
const LIVE_BATCH_MS = 100;
const ROW_LIMIT = 200;

export interface DownloadCredit {
  unlimited: boolean;
  available_credits: number;
  shared_tracks: number;
  used_credits: number;
  reserved_credits: number;
}

const number = (value: unknown) => Number(value ?? 0).toLocaleString();

export function TransfersPage({ userId, directory, playTrack }: PageProps) {
  const [rows, setRows] = useState<Transfer[]>([]);
  const [credit, setCredit] = useState<DownloadCredit | null>(null);
  const [live, setLive] = useState<LiveProgress>(new Map());
  const [error, setError] = useState('');
  const [tab, setTab] = useState<'download' | 'upload'>('download');
  const [filter, setFilter] = useState<TransferFilter>('all');
  const requests = useRequestCounter();

  const load = useCallback(async () => {
    const current = requests.next();
    const [read, creditAnswer] = await Promise.all([
      env.backend
        .from('transfers')
        .select('*, tracks(*)')
        .or(`sender_id.eq.${userId},receiver_id.eq.${userId}`)
        .order('requested_at', { ascending: false })
        .limit(ROW_LIMIT),
      env.backend.rpc('get_my_download_credit'),
    ]);
    if (!current()) return;
    if (read.error) {
      setError(friendlyError(read.error));
      return;
    }
    setRows((read.data as Transfer[] | null) ?? []);
    if (!creditAnswer.error) setCredit(firstRow(creditAnswer.data as DownloadCredit | DownloadCredit[] | null));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [userId]);

  useLiveReload(() => void load().catch((failure) => setError(friendlyError(failure))), RELOAD_MS, `transfers-${userId}`, [{ table: 'transfers' }], [
    load,
  ]);

  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    // A fast download sends thousands of events a second: the page takes
    // them in batches, one render each.
    const batcher = batchEvery<TransferProgress>(LIVE_BATCH_MS, (events) => setLive((current) => withProgressEvents(current, events)));
    env
      .listen<TransferProgress>('slv-transfer-progress', (event) => {
        if (event && typeof event.transferId === 'string') batcher.push(event);
      })
      .then(
        (unlisten) => (gone ? unlisten() : (stop = unlisten)),
        () => undefined,
      );
    return () => {
      gone = true;
      batcher.stop();
      stop?.();
    };
  }, []);

  const cancel = async (row: Transfer) => {
    setError('');
    setLive((current) => new Map(current).set(row.id, cancelledEntry(row, current)));
    const [, update] = await Promise.all([
      env.invoke('p2p_cancel_download', { transferId: row.id }).catch(() => undefined),
      env.backend
        .from('transfers')
        .update({ status: 'cancelled', error_message: 'Descarga cancelada por el usuario.', updated_at: nowIso() })
        .eq('id', row.id),
    ]);
    if (update.error) setError(friendlyError(update.error));
    await load().catch((failure) => setError(friendlyError(failure)));
  };

  const names = useMemo(() => new Map(directory.map((dj) => [dj.id, dj.artist_name])), [directory]);
  const downloads = rows.filter((row) => row.receiver_id === userId);
  const uploads = rows.filter((row) => row.sender_id === userId);
  const current = tab === 'download' ? downloads : uploads;
  const shown = current.filter((row) => matchesFilter(phaseOf(row, live), filter));

  return (
    <section className="page transfers-page">
      <header className="page-head">
        <div>
          <p className="eyebrow">P2P CIFRADO · REANUDABLE</p>
          <h1>Downloads</h1>
          <p>Cola persistente, progreso, espera sin perder datos, cancelación y reproducción local.</p>
        </div>
        <span className="pill">{waitingCount(rows, userId, live)}/20 esperando</span>
      </header>
      {error && <p className="notice danger">{error}</p>}

      {credit && (
        <div className="panel download-credit">
          <p className="eyebrow">CRÉDITO DE DESCARGA</p>
          <strong>{credit.unlimited ? 'Ilimitado' : `${number(credit.available_credits)} disponibles`}</strong>
          <p>
            {number(credit.shared_tracks)} archivos originales · {number(credit.used_credits)} usados · {number(credit.reserved_credits)}{' '}
            reservados
          </p>
          <small>20 créditos base + 1 adicional por cada 10 archivos originales compartidos.</small>
        </div>
      )}

      <div className="transfer-tabs">
        <button type="button" className={tab === 'download' ? 'active' : ''} onClick={() => setTab('download')}>
          ↓ Downloads <span className="tab-count">{downloads.length}</span>
        </button>
        <button type="button" className={tab === 'upload' ? 'active' : ''} onClick={() => setTab('upload')}>
          ↑ Uploads <span className="tab-count">{uploads.length}</span>
        </button>
      </div>
      <div className="transfer-filters">
        {FILTERS.map((entry) => (
          <button key={entry.id} type="button" className={filter === entry.id ? 'active' : ''} onClick={() => setFilter(entry.id)}>
            {entry.label}
          </button>
        ))}
      </div>

      {current.length === 0 ? (
        tab === 'download' ? (
          <EmptyState title="No hay descargas en la cola" body="Descarga desde Search o Browser for files." />
        ) : (
          <EmptyState title="No hay uploads en la cola" body="Aquí aparecerán los archivos solicitados por otros DJs." />
        )
      ) : (
        <div className="panel transfer-table" role="table">
          <div className="transfer-table-head" role="row">
            {['Archivo', 'DJ', 'Estado', 'Progreso', 'Tamaño', 'Fecha', 'Acción'].map((head) => (
              <span key={head} role="columnheader">
                {head}
              </span>
            ))}
          </div>
          {shown.map((row) => {
            const download = row.receiver_id === userId;
            const phase = phaseOf(row, live);
            const { received, total, percent } = rowFigures(row, live);
            const counterpart = download ? row.sender_id : row.receiver_id;
            const track = row.tracks ?? null;
            return (
              <div key={row.id} className="transfer-table-row" role="row">
                <span className="transfer-file">
                  <span className="transfer-arrow">{download ? '↓' : '↑'}</span>
                  <span>
                    <strong>{track?.title || track?.file_name || '—'}</strong>
                    <small>{track?.file_name}</small>
                  </span>
                </span>
                <span>{names.get(counterpart) || 'DJ verificado'}</span>
                <span className={`transfer-status status-${phase}`}>{statusText(phase)}</span>
                <span className="transfer-progress">
                  {percent}%
                  <span className="meter-bar">
                    <span style={{ width: `${percent}%` }} />
                  </span>
                </span>
                <span>
                  {formatBytes(received)} / {formatBytes(total)}
                </span>
                <span>{row.requested_at ? new Date(row.requested_at).toLocaleString() : '—'}</span>
                <span className="transfer-actions">
                  {download && phase === 'completed' && track && (
                    <button type="button" className="secondary small" aria-label="Reproducir" onClick={() => playTrack(track)}>
                      ▶
                    </button>
                  )}
                  {download && isOpenPhase(phase) && (
                    <button type="button" className="cancel-transfer" onClick={() => void cancel(row)}>
                      Cancelar
                    </button>
                  )}
                </span>
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}
