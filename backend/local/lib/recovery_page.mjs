// The page that a recovery mail's link opens (GET /auth/v1/verify?token=…
// &type=recovery): a form for the new password, which posts back to the
// same address. Opening the page does not use the link up (mail readers and
// previews open links too); setting the password does. The token in the
// link is the only permission: no API key is asked for.

import { ApiError, readBody } from './http.mjs';

const FORM_LIMIT = 16 * 1024;

const HEADERS = {
  'content-type': 'text/html; charset=utf-8',
  'cache-control': 'no-store',
  // The address carries the token: it must not travel on as a referrer.
  'referrer-policy': 'no-referrer',
  'x-content-type-options': 'nosniff',
  'x-frame-options': 'DENY',
  'content-security-policy':
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
};

const escape = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function page(status, title, content) {
  const html = `<!doctype html>
<html lang="es"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width">
<title>${escape(title)} · Selvras</title>
<style>
body{font-family:system-ui,sans-serif;background:#10151c;color:#e8edf2;display:flex;justify-content:center;padding:48px 16px}
main{max-width:420px;width:100%;background:#18202a;border-radius:12px;padding:28px}
h1{font-size:1.3rem;margin-top:0}label{display:block;margin:14px 0 4px}
input{width:100%;box-sizing:border-box;padding:10px;border-radius:8px;border:1px solid #334;background:#0d1218;color:inherit}
button{margin-top:18px;padding:10px 16px;border:0;border-radius:8px;background:#4fd1c5;color:#0d1218;font-weight:600}
.error{color:#ff8a80}
</style></head>
<body><main><h1>${escape(title)}</h1>
${content}
</main></body></html>`;
  return { status, html, headers: HEADERS };
}

function form(token, email, error = '') {
  return page(error ? 400 : 200, 'Elige una contraseña nueva', `<p>Para la cuenta ${escape(email)}.</p>
${error ? `<p class="error">${escape(error)}</p>` : ''}
<form method="post" action="/auth/v1/verify">
<input type="hidden" name="type" value="recovery"><input type="hidden" name="token" value="${escape(token)}">
<label for="password">Contraseña nueva</label>
<input id="password" name="password" type="password" autocomplete="new-password" required>
<label for="confirm">Repite la contraseña</label>
<input id="confirm" name="confirm" type="password" autocomplete="new-password" required>
<button type="submit">Guardar contraseña</button>
</form>`);
}

const unusable = () => page(410, 'Enlace no válido',
  '<p>Este enlace ya se usó o caducó. Pide otro desde Selvras con “Olvidé mi contraseña”.</p>');

// Whether a request is for the page: the link itself, or its form sent back.
export function isRecoveryPageRequest(req) {
  if (req.method === 'GET') return true;
  const type = String(req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
  return req.method === 'POST' && type === 'application/x-www-form-urlencoded';
}

// Answers {status, html, headers}.
export async function recoveryPage(auth, req, url) {
  if (req.method === 'GET') {
    const token = url.searchParams.get('token') ?? '';
    if (url.searchParams.get('type') !== 'recovery') return unusable();
    const email = await auth.recoveryAccount(token);
    return email === null ? unusable() : form(token, email);
  }
  const fields = new URLSearchParams((await readBody(req, FORM_LIMIT)).toString('utf8'));
  const token = fields.get('token') ?? '';
  const password = fields.get('password') ?? '';
  const email = fields.get('type') === 'recovery' ? await auth.recoveryAccount(token) : null;
  if (email === null) return unusable();
  if (password !== fields.get('confirm')) return form(token, email, 'Las contraseñas no coinciden.');
  try {
    if (!(await auth.resetPassword(token, password))) return unusable();
  } catch (e) {
    if (e instanceof ApiError && e.status === 422) return form(token, email, 'La contraseña debe tener entre 8 y 72 caracteres.');
    throw e;
  }
  return page(200, 'Contraseña actualizada',
    '<p>Tu contraseña nueva ya funciona. Vuelve a Selvras y entra con ella.</p>');
}
