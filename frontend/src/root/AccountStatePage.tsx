import type { Profile } from '../core/types';
import { loadBackend } from './boot';

export function AccountStatePage({ profile }: { profile: Profile | null }) {
  const pending = !profile || profile.status === 'pending';
  return (
    <main className="login-shell">
      <section className="login-card standalone">
        <span className="verify-mark">⌛</span>
        <h1>{pending ? 'Preparando tu cuenta' : 'Acceso no disponible'}</h1>
        <p>
          {pending
            ? 'Selvras está terminando de crear tu perfil. Entrarás automáticamente en unos segundos.'
            : `Estado actual: ${profile?.status ?? ''}.`}
        </p>
        <button type="button" className="secondary wide" onClick={() => void loadBackend().then(({ backendClient }) => backendClient.auth.signOut())}>
          Cerrar sesión
        </button>
      </section>
    </main>
  );
}
