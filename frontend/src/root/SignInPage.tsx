// Sign in, create an account, or ask for a password-reset mail.
import { useEffect, useState, type FormEvent } from 'react';

import { BrandMark } from '../components/BrandMark';
import { PASSWORD_MAX, PASSWORD_MIN } from '../core/constants';
import { PASSWORD_LENGTH_MESSAGE, friendlyError, isPasswordLengthValid } from '../core/format';
import { loadBackend } from './boot';

type Mode = 'login' | 'register' | 'recover';

const HEADINGS: Record<Mode, string> = { login: 'Entrar a Selvras', register: 'Crear cuenta', recover: 'Recuperar acceso' };
const BUTTONS: Record<Mode, string> = { login: 'Entrar', register: 'Crear cuenta y entrar', recover: 'Enviar enlace' };

export function SignInPage() {
  const [mode, setMode] = useState<Mode>('login');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [djName, setDjName] = useState('');
  const [link, setLink] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');

  useEffect(() => void performance.mark('slv-sign-in'), []);

  const passwordOk = mode === 'recover' || isPasswordLengthValid(password);
  const disabled = busy || email === '' || !passwordOk;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    setMessage('');
    try {
      if (mode !== 'recover' && !isPasswordLengthValid(password)) throw new Error(PASSWORD_LENGTH_MESSAGE);
      const { backendClient } = await loadBackend();
      if (mode === 'login') {
        const { error } = await backendClient.auth.signInWithPassword({ email, password });
        if (error) throw error;
      } else if (mode === 'register') {
        const artistName = djName.trim();
        if (artistName.length < 2) throw new Error('Escribe tu nombre de DJ.');
        const { data, error } = await backendClient.auth.signUp({
          email,
          password,
          options: { data: { artist_name: artistName, professional_link: link.trim() } },
        });
        if (error) throw error;
        if (!data.session) {
          const signIn = await backendClient.auth.signInWithPassword({ email, password });
          if (signIn.error) {
            throw new Error('La cuenta fue creada, pero el acceso inmediato todavía no está habilitado en el servidor.');
          }
        }
        setMessage('Cuenta creada. Entrando a Selvras…');
      } else {
        const { error } = await backendClient.auth.resetPasswordForEmail(email);
        if (error) throw error;
        setMessage('Se enviaron instrucciones de recuperación a tu correo.');
      }
    } catch (error) {
      setMessage(friendlyError(error));
    } finally {
      setBusy(false);
    }
  };

  return (
    <main className="login-shell">
      <section className="login-art">
        <BrandMark large />
        <div className="orb orb-a" />
        <div className="orb orb-b" />
        <div className="login-copy">
          <p className="eyebrow">RED PRIVADA PARA DJS</p>
          <h1>
            Tu música.
            <br />
            Tu comunidad.
          </h1>
          <p>Comparte tus versiones directamente desde tu equipo y conversa con otros DJs.</p>
          <div className="trust-row">
            <span>◆ Registro inmediato</span>
            <span>◇ Transferencia cifrada</span>
            <span>⌁ Comunidad DJ</span>
          </div>
        </div>
      </section>
      <section className="login-card">
        <form onSubmit={submit}>
          <span className="verify-mark">✓</span>
          <h2>{HEADINGS[mode]}</h2>
          <label>
            Correo
            <input type="email" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
          </label>
          {mode !== 'recover' && (
            <label>
              Contraseña
              <input
                type="password"
                autoComplete={mode === 'login' ? 'current-password' : 'new-password'}
                minLength={PASSWORD_MIN}
                maxLength={PASSWORD_MAX}
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
              <small>Entre {PASSWORD_MIN} y {PASSWORD_MAX} caracteres. Tú decides si usas mayúsculas, números o símbolos.</small>
            </label>
          )}
          {mode === 'register' && (
            <>
              <label>
                Nombre de DJ
                <input value={djName} onChange={(e) => setDjName(e.target.value)} />
              </label>
              <label>
                Enlace profesional <small>Opcional</small>
                <input
                  value={link}
                  placeholder="Instagram, Mixcloud, sitio profesional…"
                  onChange={(e) => setLink(e.target.value)}
                />
              </label>
            </>
          )}
          {message && <div className="application-sent">{message}</div>}
          <button type="submit" className="primary wide" disabled={disabled}>
            {busy ? 'Conectando…' : BUTTONS[mode]}
          </button>
          <div className="login-links">
            {mode !== 'register' && (
              <button type="button" className="link" onClick={() => setMode('register')}>
                Crear cuenta
              </button>
            )}
            {mode !== 'recover' && (
              <button type="button" className="link" onClick={() => setMode('recover')}>
                Olvidé mi contraseña
              </button>
            )}
            {mode !== 'login' && (
              <button type="button" className="link" onClick={() => setMode('login')}>
                Volver
              </button>
            )}
          </div>
        </form>
      </section>
    </main>
  );
}
