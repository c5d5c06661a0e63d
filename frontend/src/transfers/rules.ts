// The queue rules of the transfer workers, as pure functions.
import type { Transfer } from '../core/types';
import type { TransferProgress } from '../native/commands';

export const RESUME_PERIOD_MS = 10_000;
export const RETRY_DOWNLOADING_AFTER_MS = 30_000;
export const OFFER_PERIOD_MS = 5_000;
export const OFFER_PASS_ROWS = 20;
export const PROGRESS_WRITE_MS = 1000;

// Whether the resumer should try this open transfer now.
export function shouldResume(row: Pick<Transfer, 'id' | 'status' | 'last_attempt_at'>, running: ReadonlySet<string>, now: number) {
  if (running.has(row.id)) return false;
  if (row.status === 'downloading' && row.last_attempt_at) {
    const attempted = Date.parse(row.last_attempt_at);
    if (Number.isFinite(attempted) && now - attempted < RETRY_DOWNLOADING_AFTER_MS) return false;
  }
  return true;
}

// Whether a progress event is written to the transfer row: at most once a
// second per transfer, the final phases always.
export function progressWriteDue(phase: TransferProgress['phase'], lastWrite: number | undefined, now: number) {
  if (phase === 'completed' || phase === 'cancelled') return true;
  return lastWrite === undefined || now - lastWrite >= PROGRESS_WRITE_MS;
}

export function progressUpdate(progress: TransferProgress): Record<string, unknown> {
  const update: Record<string, unknown> = { status: progress.phase };
  if (progress.phase !== 'cancelled') update.received_bytes = progress.receivedBytes;
  return update;
}
