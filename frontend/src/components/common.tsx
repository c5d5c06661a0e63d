// Small components every page uses.
import { useState } from 'react';

import { initials } from '../core/format';
import { resignPhotoUrl } from '../core/photos';
import type { Profile } from '../core/types';

export function Avatar({ profile, large = false }: { profile: Partial<Profile> | null | undefined; large?: boolean }) {
  const name = profile?.artist_name ?? '';
  const url = profile?.photo_url ?? '';
  return (
    <span className={`avatar dj-photo${large ? ' large' : ''}`}>
      {url ? <Photo key={url} url={url} name={name} /> : initials(name)}
    </span>
  );
}

// A photo whose signed address stopped working (expired or revoked) is
// signed again once; one that still does not load shows the initials.
function Photo({ url, name }: { url: string; name: string }) {
  const [src, setSrc] = useState(url);
  const [state, setState] = useState<'first' | 'resigned' | 'failed'>('first');
  if (state === 'failed') return <>{initials(name)}</>;
  const onError = () => {
    if (state !== 'first') return setState('failed');
    setState('resigned');
    void resignPhotoUrl(url).then((fresh) => (fresh && fresh !== url ? setSrc(fresh) : setState('failed')));
  };
  return <img src={src} alt={name || 'DJ'} onError={onError} />;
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

export { BrandMark } from './BrandMark';
