// Small text helpers shared by the pages.
import { PASSWORD_MAX, PASSWORD_MIN } from './constants';

const GENERIC_ERROR = 'No se pudo completar la operación. Inténtalo nuevamente.';
export const PASSWORD_LENGTH_MESSAGE = `La contraseña debe tener entre ${PASSWORD_MIN} y ${PASSWORD_MAX} caracteres.`;

// The backend's texts for a password that is too short or too long. Other
// errors that mention the password (a wrong one, a reused one) keep their own
// text.
const PASSWORD_LENGTH_ERROR = /password[^.]*\b(at least|at most|characters?|too (short|long)|length|min|max)\b/;

function errorText(error: unknown): unknown {
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object') {
    const record = error as Record<string, unknown>;
    for (const field of ['message', 'error_description', 'details']) {
      if (record[field] !== null && record[field] !== undefined) return record[field];
    }
  }
  return error;
}

// Any failure as one Spanish sentence for the member.
export function friendlyError(error: unknown): string {
  const text = errorText(error);
  if (typeof text !== 'string' || text.trim() === '') return GENERIC_ERROR;
  const lower = text.toLowerCase();
  if (lower.includes('invalid login credentials')) {
    return 'El correo o la contraseña no coinciden. Si todavía no creaste tu cuenta, pulsa “Solicitar acceso”.';
  }
  if (lower.includes('database error saving new user')) return 'No se pudo crear la solicitud. Inténtalo nuevamente.';
  if (lower.includes('user already registered')) {
    return 'Ese correo ya tiene una cuenta. Vuelve e inicia sesión o usa “Olvidé mi contraseña”.';
  }
  if (lower.includes('weak_password') || PASSWORD_LENGTH_ERROR.test(lower)) return PASSWORD_LENGTH_MESSAGE;
  return text;
}

// The backend's own message where it sends one (a refusal the page shows as
// it stands), otherwise the friendly text.
export function backendMessage(error: unknown): string {
  return error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string'
    ? (error as { message: string }).message
    : friendlyError(error);
}

export function isPasswordLengthValid(password: string): boolean {
  const length = [...password].length;
  return length >= PASSWORD_MIN && length <= PASSWORD_MAX;
}

export function formatBytes(value: number): string {
  if (!Number.isFinite(value)) return '—';
  const units = ['B', 'KB', 'MB', 'GB'];
  let amount = value;
  let unit = 0;
  while (amount >= 1024 && unit < units.length - 1) {
    amount /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? amount.toFixed(0) : amount.toFixed(1)} ${units[unit]}`;
}

export function formatClock(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '00:00';
  const minutes = Math.floor(seconds / 60);
  const rest = Math.floor(seconds % 60);
  return `${String(minutes).padStart(2, '0')}:${String(rest).padStart(2, '0')}`;
}

export function initials(name: string | null | undefined): string {
  const source = name && name.length > 0 ? name : 'DJ';
  return source
    .split(/\s+/)
    .slice(0, 2)
    .map((piece) => piece.charAt(0))
    .join('')
    .toUpperCase();
}
