// Small components every page uses.
import { initials } from '../core/format';
import type { Profile } from '../core/types';

export function Avatar({ profile, large = false }: { profile: Partial<Profile> | null | undefined; large?: boolean }) {
  const name = profile?.artist_name ?? '';
  return (
    <span className={`avatar dj-photo${large ? ' large' : ''}`}>
      {profile?.photo_url ? <img src={profile.photo_url} alt={name || 'DJ'} /> : initials(name)}
    </span>
  );
}

export function RoleBadge({ role }: { role: string | null | undefined }) {
  if (role === 'owner' || role === 'admin') {
    return (
      <span className="public-role-badge admin" title="Insignia amarilla" aria-label="Insignia amarilla">
        ◆
      </span>
    );
  }
  return (
    <span className="public-role-badge member" title="Insignia azul" aria-label="Insignia azul">
      ✓
    </span>
  );
}

export function roleLabel(role: string | null | undefined): string {
  switch (role) {
    case 'owner':
      return 'Administrador protegido';
    case 'admin':
      return 'Administrador';
    case 'moderator':
      return 'Moderador';
    default:
      return 'DJ';
  }
}

export function EmptyState({ title, body }: { title: string; body: string }) {
  return (
    <div className="panel real-empty">
      <span className="empty-sign">◇</span>
      <h3>{title}</h3>
      <p>{body}</p>
    </div>
  );
}

export function BrandMark({ large = false }: { large?: boolean }) {
  return (
    <div className={large ? 'brand brand-large' : 'brand'}>
      SEL<span>VRAS</span>
    </div>
  );
}
