// "Profile": the DJ's public profile and photo, the background connection
// and its autostart switch, and the authorised music folders.
import { useCallback, useEffect, useState } from 'react';

import { Avatar } from '../../components/common';
import { env } from '../../core/env';
import { backendMessage, friendlyError } from '../../core/format';
import { PHOTO_BUCKET, PHOTO_URL_SECONDS, photoContentType, photoExtension, photoObjectPath } from '../../core/photos';
import type { MusicFolder, Profile } from '../../core/types';
import { readFile } from '../../native/bridge';
import type { BackgroundServiceStatus } from '../../native/commands';
import { authorizeMusicFolder, loadEnabledFolders } from '../folders';
import type { PageProps } from '../types';

const STATUS_PERIOD_MS = 5_000;

type EditedProfile = Pick<Profile, 'artist_name' | 'bio' | 'city' | 'country' | 'professional_link' | 'photo_url'>;

export function ProfilePage({ profile, refreshProfile }: PageProps) {
  const [edited, setEdited] = useState<EditedProfile>(() => ({
    artist_name: profile.artist_name,
    bio: profile.bio ?? null,
    city: profile.city ?? null,
    country: profile.country ?? null,
    professional_link: profile.professional_link ?? null,
    photo_url: profile.photo_url,
  }));
  const [notice, setNotice] = useState('');
  const [folders, setFolders] = useState<MusicFolder[]>([]);
  const [status, setStatus] = useState<BackgroundServiceStatus | null>(null);
  const [autostartBusy, setAutostartBusy] = useState(false);
  const userId = profile.id;

  const loadProfileFolders = useCallback(async () => setFolders(await loadEnabledFolders(userId)), [userId]);

  useEffect(() => {
    void loadProfileFolders();
    let gone = false;
    const ask = () =>
      env.invoke<BackgroundServiceStatus>('get_background_service_status').then(
        (answer) => !gone && answer && setStatus(answer),
        () => undefined,
      );
    void ask();
    const timer = window.setInterval(ask, STATUS_PERIOD_MS);
    return () => {
      gone = true;
      window.clearInterval(timer);
    };
  }, [loadProfileFolders]);

  const field = (name: keyof EditedProfile) => ({
    value: edited[name] ?? '',
    onChange: (event: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) =>
      setEdited((current) => ({ ...current, [name]: event.target.value })),
  });

  const toggleAutostart = async (enabled: boolean) => {
    setAutostartBusy(true);
    try {
      await env.invoke('set_autostart_enabled', { enabled });
      setStatus((current) => (current ? { ...current, autostartEnabled: enabled } : current));
      setNotice(enabled ? 'Selvras iniciará con tu computadora, minimizado y conectado.' : 'Inicio automático desactivado.');
    } catch (error) {
      setNotice(friendlyError(error));
    } finally {
      setAutostartBusy(false);
    }
  };

  // A failed read, upload or signing leaves the photo as it was and says why.
  const changeProfilePhoto = async () => {
    try {
      const picked = await env.openDialog({
        multiple: false,
        directory: false,
        filters: [{ name: 'Imagen', extensions: ['jpg', 'jpeg', 'png', 'webp'] }],
      });
      if (typeof picked !== 'string' || picked === '') return;
      const bytes = await readFile(picked);
      const extension = photoExtension(picked);
      const object = photoObjectPath(userId, env.now(), extension);
      const bucket = env.backend.storage.from(PHOTO_BUCKET);
      const upload = await bucket.upload(object, bytes, { contentType: photoContentType(extension) });
      if (upload.error) throw upload.error;
      const signed = await bucket.createSignedUrl(object, PHOTO_URL_SECONDS);
      if (signed.error) throw signed.error;
      setEdited((current) => ({ ...current, photo_url: signed.data?.signedUrl ?? null }));
    } catch (error) {
      setNotice(`No se pudo cambiar la foto: ${friendlyError(error)}`);
    }
  };

  const saveProfile = async () => {
    const { error } = await env.backend.rpc('update_my_profile', {
      new_artist_name: edited.artist_name,
      new_photo_url: edited.photo_url,
      new_bio: edited.bio,
      new_city: edited.city,
      new_country: edited.country,
      new_professional_link: edited.professional_link,
    });
    if (error) {
      setNotice(backendMessage(error));
      return;
    }
    setNotice('Perfil actualizado.');
    await refreshProfile();
  };

  const connected = status?.connected === true;
  const autostart = status ? status.autostartEnabled : true;

  return (
    <section className="page profile-page">
      <header className="page-head">
        <div>
          <p className="eyebrow">PERFIL VERIFICADO</p>
          <h1>Profile</h1>
        </div>
      </header>
      <div className="panel profile-real">
        <div className="profile-photo-editor">
          <Avatar profile={{ ...profile, ...edited }} large />
          <button type="button" className="secondary" onClick={() => void changeProfilePhoto()}>
            Cambiar foto
          </button>
        </div>
        <label>
          Nombre de DJ
          <input {...field('artist_name')} />
        </label>
        <label>
          Biografía
          <textarea rows={3} {...field('bio')} />
        </label>
        <div className="form-grid">
          <label>
            Ciudad
            <input {...field('city')} />
          </label>
          <label>
            País
            <input {...field('country')} />
          </label>
        </div>
        <label>
          Enlace profesional
          <input {...field('professional_link')} />
        </label>

        <div className="profile-background">
          <p className="eyebrow">CONEXIÓN EN SEGUNDO PLANO</p>
          <h3 className={connected ? 'connected' : ''}>{connected ? '● Conectado' : '● Reconectando…'}</h3>
          <p>Selvras sigue disponible al minimizar o cerrar la ventana. Después de reiniciar la computadora se abre minimizado.</p>
          {!connected && status?.lastError && <small className="background-error">{status.lastError}</small>}
          <label className="autostart-switch">
            <input type="checkbox" checked={autostart} disabled={autostartBusy} onChange={(event) => void toggleAutostart(event.target.checked)} />
            <span>Iniciar con mi computadora</span>
          </label>
        </div>

        <div className="profile-folders">
          <p className="eyebrow">MÚSICA COMPARTIDA</p>
          <h3>Carpetas autorizadas</h3>
          <p>{folders.length > 0 ? folders.map((folder) => folder.display_name).join(', ') : 'Todavía no has autorizado una carpeta.'}</p>
          <button
            type="button"
            className="secondary"
            onClick={() =>
              void authorizeMusicFolder(userId, 'Carpeta autorizada. La sincronización automática comenzó.', setNotice, loadProfileFolders)
            }
          >
            ＋ Autorizar carpeta
          </button>
        </div>

        {notice && <p className="notice">{notice}</p>}
        <button type="button" className="primary" onClick={() => void saveProfile()}>
          Guardar perfil
        </button>
      </div>
    </section>
  );
}
