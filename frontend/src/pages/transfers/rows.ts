// The transfers page's rules as pure functions: live progress over the
// stored rows, the filters and the figures of one row.
import type { Transfer, TransferStatus } from '../../core/types';
import type { TransferProgress } from '../../native/commands';

export type LiveProgress = Map<string, TransferProgress>;
export type TransferFilter = 'all' | 'active' | 'queued' | 'completed' | 'failed' | 'cancelled';

export const FILTERS: Array<{ id: TransferFilter; label: string }> = [
  { id: 'all', label: 'Todos' },
  { id: 'active', label: 'Activos' },
  { id: 'queued', label: 'En espera' },
  { id: 'completed', label: 'Completados' },
  { id: 'failed', label: 'Fallidos' },
  { id: 'cancelled', label: 'Cancelados' },
];

const OPEN_PHASES = ['queued', 'waiting', 'downloading', 'verifying'];

export function phaseOf(row: Transfer, live: LiveProgress): TransferStatus | string {
  return live.get(row.id)?.phase ?? row.status;
}

export const isOpenPhase = (phase: string) => OPEN_PHASES.includes(phase);

export function matchesFilter(phase: string, filter: TransferFilter): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'active':
      return phase === 'downloading' || phase === 'verifying';
    case 'queued':
      return phase === 'queued' || phase === 'waiting';
    default:
      return phase === filter;
  }
}

// A progress event stored over the last one; a "cancelled" event that
// reports nothing received keeps the figures already known.
export function withProgressEvent(live: LiveProgress, event: TransferProgress): LiveProgress {
  const next = new Map(live);
  const known = live.get(event.transferId);
  if (event.phase === 'cancelled' && event.receivedBytes === 0 && known) {
    next.set(event.transferId, { ...event, receivedBytes: known.receivedBytes, totalBytes: known.totalBytes });
  } else {
    next.set(event.transferId, event);
  }
  return next;
}

// A batch of progress events stored in order, as one update of the page.
export function withProgressEvents(live: LiveProgress, events: readonly TransferProgress[]): LiveProgress {
  return events.reduce(withProgressEvent, live);
}

const positive = (value: unknown) => {
  const number = Number(value);
  return Number.isFinite(number) && number !== 0 ? number : null;
};

export function rowFigures(row: Transfer, live: LiveProgress): { received: number; total: number; percent: number } {
  const progress = live.get(row.id);
  const total = positive(progress?.totalBytes) ?? positive(row.tracks?.bytes) ?? 0;
  const liveReceived = progress?.receivedBytes;
  const received =
    liveReceived !== undefined && liveReceived !== null && Number.isFinite(Number(liveReceived))
      ? Number(liveReceived)
      : Number(row.received_bytes ?? 0) || 0;
  const percent = total === 0 ? 0 : Math.min(100, Math.floor((received / total) * 100 + 0.5));
  return { received, total, percent };
}

// The live entry a cancellation leaves: the best figures known, the phase
// "cancelled".
export function cancelledEntry(row: Transfer, live: LiveProgress): TransferProgress {
  const known = live.get(row.id);
  return {
    transferId: row.id,
    phase: 'cancelled',
    receivedBytes: positive(known?.receivedBytes) ?? (Number(row.received_bytes ?? 0) || 0),
    totalBytes: positive(known?.totalBytes) ?? (Number(row.tracks?.bytes ?? 0) || 0),
    waiting: 0,
    active: 0,
  };
}

export function statusText(phase: string): string {
  return phase === 'waiting' ? 'En espera — el otro DJ está desconectado' : phase;
}

export function waitingCount(rows: Transfer[], userId: string, live: LiveProgress): number {
  return rows.filter((row) => row.receiver_id === userId && ['queued', 'waiting'].includes(phaseOf(row, live))).length;
}
