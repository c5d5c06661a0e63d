// Offers a newer release of the application and hands it to the native
// updater, which installs it and restarts the application.
import { useEffect, useState } from 'react';

import { backendClient, firstRow } from '../core/backend';
import { friendlyError } from '../core/format';
import { appVersion, invoke } from '../native/bridge';
import { compareVersions } from './versions';

interface AppRelease {
  platform: string;
  version: string;
  download_url: string;
  sha256: string;
  notes?: string | null;
  mandatory?: boolean | null;
}

export function UpdateOverlay() {
  const [release, setRelease] = useState<AppRelease | null>(null);
  const [installed, setInstalled] = useState('');
  const [phase, setPhase] = useState<'idle' | 'installing' | 'error'>('idle');
  const [error, setError] = useState('');

  useEffect(() => {
    let gone = false;
    (async () => {
      const [version, platform] = await Promise.all([appVersion(), invoke<string>('get_runtime_platform')]);
      const { data, error: failure } = await backendClient.rpc('get_latest_app_release', { target_platform: platform });
      if (gone || failure) return;
      setInstalled(version);
      const candidate = Array.isArray(data) ? firstRow<AppRelease>(data) : null;
      if (candidate && compareVersions(candidate.version, version) > 0) setRelease(candidate);
    })().catch(() => undefined);
    return () => {
      gone = true;
    };
  }, []);

  if (!release) return null;

  const install = async () => {
    setPhase('installing');
    setError('');
    try {
      await invoke('install_app_update', {
        release: {
          platform: release.platform,
          version: release.version,
          downloadUrl: release.download_url,
          sha256: release.sha256,
        },
      });
    } catch (failure) {
      setPhase('error');
      setError(friendlyError(failure));
    }
  };

  return (
    <div className="update-overlay" role="dialog" aria-label="Actualización de Selvras disponible">
      <div className="update-card">
        <span className="update-sign">↻</span>
        <p className="eyebrow">ACTUALIZACIÓN DISPONIBLE</p>
        <h2>Selvras {release.version}</h2>
        <p>
          Versión instalada: {installed}. La aplicación descargará el paquete verificado, lo instalará y volverá a
          abrirse.
        </p>
        {release.notes && <p className="update-notes">{release.notes}</p>}
        {error && <div className="notice danger">{error}</div>}
        <div className="update-actions">
          <button type="button" className="primary" disabled={phase === 'installing'} onClick={() => void install()}>
            {phase === 'installing' ? 'Descargando e instalando…' : 'Actualizar ahora'}
          </button>
          {!release.mandatory && phase !== 'installing' && (
            <button type="button" className="secondary" onClick={() => setRelease(null)}>
              Ahora no
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
