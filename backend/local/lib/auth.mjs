// The authentication service: sign-up with metadata, password and
// refresh-token grants (refresh tokens rotate), sign-in failures slowed per
// account and per address, password recovery through a local outbox file
// whose link opens the gateway's own page, the current user, sign-out.
// Access tokens are HS256 JWTs carrying the claims the row-level rules read.

import crypto from 'node:crypto';
import fs from 'node:fs';
import { SignJWT, jwtVerify } from 'jose';
import { ApiError } from './http.mjs';
import { burnPasswordCheck, hashPassword, verifyPassword } from './passwords.mjs';
import { FailureThrottle } from './throttle.mjs';

// A refresh token used again within this many seconds of its rotation (two
// tabs, or the window and the background service racing) gets a new token of
// the same session instead of ending it.
const REUSE_GRACE_SECONDS = Number(process.env.SELVRAS_REFRESH_REUSE_GRACE_SECONDS ?? 10);
const MIN_PASSWORD = 8;
const MAX_PASSWORD_BYTES = 72;
// How long a recovery link works.
const RECOVERY_VALID = "interval '1 hour'";
// Wrong passwords for one account, and from one address (which may be many
// members' on one network), before sign-in attempts must wait: 1 s after the
// last failure, doubling with each further failure up to a minute. (Tests
// that must not race the first wait make it longer.)
const FREE_ACCOUNT_FAILURES = 5;
const FREE_ADDRESS_FAILURES = 20;
const FIRST_SIGN_IN_WAIT_MS = Number(process.env.SELVRAS_FIRST_SIGN_IN_WAIT_MS ?? 1000);
const SIGN_IN_WAITS = { firstWaitMs: FIRST_SIGN_IN_WAIT_MS, maxWaitMs: Math.max(60_000, FIRST_SIGN_IN_WAIT_MS) };

const authError = (status, code, msg, extra = {}, headers = {}) =>
  new ApiError(status, { code, error_code: code, msg, ...extra }, { 'x-supabase-api-version': '2024-01-01', ...headers });

const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');
const newToken = () => crypto.randomBytes(32).toString('base64url');

function validEmail(email) {
  return typeof email === 'string' && email.length <= 320 && /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email.trim());
}

function checkPassword(password) {
  if (typeof password !== 'string' || password.length < MIN_PASSWORD) {
    throw authError(422, 'weak_password', `Password should be at least ${MIN_PASSWORD} characters.`,
      { weak_password: { reasons: ['length'], message: `Password should be at least ${MIN_PASSWORD} characters.` } });
  }
  if (Buffer.byteLength(password) > MAX_PASSWORD_BYTES) {
    throw authError(422, 'weak_password', `Password cannot be longer than ${MAX_PASSWORD_BYTES} bytes.`,
      { weak_password: { reasons: ['length'], message: `Password cannot be longer than ${MAX_PASSWORD_BYTES} bytes.` } });
  }
}

export function userJson(u) {
  return {
    id: u.id,
    aud: u.aud,
    role: u.role,
    email: u.email,
    email_confirmed_at: u.email_confirmed_at,
    phone: '',
    confirmed_at: u.email_confirmed_at,
    last_sign_in_at: u.last_sign_in_at,
    app_metadata: u.raw_app_meta_data,
    user_metadata: u.raw_user_meta_data,
    identities: [],
    created_at: u.created_at,
    updated_at: u.updated_at,
    is_anonymous: false,
  };
}

// Verified access tokens kept at most: the most recently verified win.
const VERIFIED_REMEMBERED = 1024;

export class AuthService {
  // accessTokenSeconds: the access tokens' lifetime (the folder's setting).
  constructor({ pool, secret, outbox, publicUrl, accessTokenSeconds }) {
    this.pool = pool;
    this.key = new TextEncoder().encode(secret);
    this.verified = new Map();
    this.outbox = outbox;
    this.publicUrl = publicUrl;
    this.accessTokenSeconds = accessTokenSeconds;
    this.accountFailures = new FailureThrottle({ free: FREE_ACCOUNT_FAILURES, ...SIGN_IN_WAITS });
    this.addressFailures = new FailureThrottle({ free: FREE_ADDRESS_FAILURES, ...SIGN_IN_WAITS });
  }

  async signAccessToken(user, sessionId) {
    const now = Math.floor(Date.now() / 1000);
    return new SignJWT({
      aud: 'authenticated',
      role: 'authenticated',
      email: user.email,
      session_id: sessionId,
      aal: 'aal1',
      is_anonymous: false,
      app_metadata: user.raw_app_meta_data,
      user_metadata: user.raw_user_meta_data,
    })
      .setProtectedHeader({ alg: 'HS256', typ: 'JWT' })
      .setSubject(user.id)
      .setIssuer(`${this.publicUrl()}/auth/v1`)
      .setIssuedAt(now)
      .setExpirationTime(now + this.accessTokenSeconds)
      .setJti(crypto.randomUUID())
      .sign(this.key);
  }

  // The claims of a valid access token, or an error saying why not. A client
  // presents the same token on every call until it refreshes it, so a token
  // whose signature has been checked is remembered, exactly as presented,
  // and serves again only until it expires.
  async verifyAccessToken(token) {
    const known = this.verified.get(token);
    if (known && Date.now() < known.exp * 1000) return known;
    try {
      const { payload } = await jwtVerify(token, this.key, { algorithms: ['HS256'] });
      if (typeof payload.role !== 'string') throw new Error('no role claim');
      if (typeof payload.exp === 'number') {
        this.verified.delete(token);
        this.verified.set(token, payload);
        if (this.verified.size > VERIFIED_REMEMBERED) this.verified.delete(this.verified.keys().next().value);
      }
      return payload;
    } catch (e) {
      this.verified.delete(token);
      const expired = e?.code === 'ERR_JWT_EXPIRED';
      throw new ApiError(401, {
        code: expired ? 'PGRST303' : 'PGRST301',
        message: expired ? 'JWT expired' : 'JWT could not be decoded or verified',
        details: null,
        hint: null,
      });
    }
  }

  async signUrlToken(claims, seconds) {
    const now = Math.floor(Date.now() / 1000);
    return new SignJWT(claims).setProtectedHeader({ alg: 'HS256', typ: 'JWT' })
      .setIssuedAt(now).setExpirationTime(now + seconds).sign(this.key);
  }

  async verifyUrlToken(token) {
    const { payload } = await jwtVerify(token, this.key, { algorithms: ['HS256'] });
    return payload;
  }

  async issueSession(client, user, sessionId = null) {
    let session = sessionId;
    if (!session) {
      session = (await client.query('insert into auth.sessions (user_id) values ($1) returning id', [user.id])).rows[0].id;
    } else {
      await client.query('update auth.sessions set refreshed_at = now() where id = $1', [session]);
    }
    const refresh = newToken();
    await client.query('insert into auth.refresh_tokens (token_hash, user_id, session_id) values ($1, $2, $3)',
      [sha256(refresh), user.id, session]);
    const accessToken = await this.signAccessToken(user, session);
    const now = Math.floor(Date.now() / 1000);
    return {
      access_token: accessToken,
      token_type: 'bearer',
      expires_in: this.accessTokenSeconds,
      expires_at: now + this.accessTokenSeconds,
      refresh_token: refresh,
      user: userJson(user),
    };
  }

  async transaction(fn) {
    const client = await this.pool.connect();
    try {
      await client.query('begin');
      const result = await fn(client);
      await client.query('commit');
      return result;
    } catch (e) {
      await client.query('rollback').catch(() => {});
      throw e;
    } finally {
      client.release();
    }
  }

  async signUp(body) {
    const email = typeof body?.email === 'string' ? body.email.trim().toLowerCase() : '';
    if (!validEmail(email)) throw authError(400, 'validation_failed', 'Unable to validate email address: invalid format');
    checkPassword(body.password);
    const metadata = body.data && typeof body.data === 'object' && !Array.isArray(body.data) ? body.data : {};
    if (JSON.stringify(metadata).length > 4096) throw authError(400, 'validation_failed', 'User metadata is too large');
    const hash = await hashPassword(body.password);
    return this.transaction(async (client) => {
      const taken = await client.query('select 1 from auth.users where lower(email) = $1', [email]);
      if (taken.rows.length) throw authError(422, 'user_already_exists', 'User already registered');
      let user;
      try {
        user = (await client.query(
          `insert into auth.users (email, encrypted_password, email_confirmed_at, raw_user_meta_data, last_sign_in_at)
           values ($1, $2, now(), $3, now()) returning *`, [email, hash, metadata])).rows[0];
      } catch (e) {
        if (e.code === '23505') throw authError(422, 'user_already_exists', 'User already registered');
        throw authError(500, 'unexpected_failure', 'Database error saving new user');
      }
      return this.issueSession(client, user);
    });
  }

  // A sign-in that must wait is refused before the password is looked at,
  // with the hosted service's answer to a client over its rate limit.
  async passwordGrant(body, address) {
    const email = typeof body?.email === 'string' ? body.email.trim().toLowerCase() : '';
    const password = typeof body?.password === 'string' ? body.password : '';
    const wait = Math.max(this.accountFailures.waitFor(email), this.addressFailures.waitFor(address));
    if (wait > 0) {
      throw authError(429, 'over_request_rate_limit', 'Request rate limit reached', {},
        { 'retry-after': String(Math.ceil(wait / 1000)) });
    }
    const invalid = () => {
      this.accountFailures.failed(email);
      this.addressFailures.failed(address);
      return authError(400, 'invalid_credentials', 'Invalid login credentials');
    };
    if (!email || !password) throw invalid();
    const { rows } = await this.pool.query('select * from auth.users where lower(email) = $1', [email]);
    if (!rows.length) {
      await burnPasswordCheck(password);
      throw invalid();
    }
    if (!(await verifyPassword(password, rows[0].encrypted_password))) throw invalid();
    this.accountFailures.succeeded(email);
    return this.transaction(async (client) => {
      const user = (await client.query('update auth.users set last_sign_in_at = now() where id = $1 returning *',
        [rows[0].id])).rows[0];
      return this.issueSession(client, user);
    });
  }

  // Rotates a refresh token: the presented token is revoked and a new one of
  // the same session is issued. Presenting a revoked token after the grace
  // period ends the whole session (the token may have been stolen).
  async refreshGrant(body) {
    const token = typeof body?.refresh_token === 'string' ? body.refresh_token : '';
    if (!token || token.length > 4096) {
      throw authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
    }
    return this.transaction(async (client) => {
      const found = await client.query(
        `select t.*, extract(epoch from now() - coalesce(s.refreshed_at, t.created_at)) as since_rotation
         from auth.refresh_tokens t join auth.sessions s on s.id = t.session_id
         where t.token_hash = $1 for update of t`, [sha256(token)]);
      if (!found.rows.length) {
        throw authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
      }
      const row = found.rows[0];
      if (row.revoked) {
        if (Number(row.since_rotation) > REUSE_GRACE_SECONDS) {
          await client.query('delete from auth.sessions where id = $1', [row.session_id]);
          // The revocation must survive this failed request.
          await client.query('commit');
          await client.query('begin');
          throw authError(400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used');
        }
      } else {
        await client.query('update auth.refresh_tokens set revoked = true where id = $1', [row.id]);
      }
      const user = (await client.query('select * from auth.users where id = $1', [row.user_id])).rows[0];
      return this.issueSession(client, user, row.session_id);
    });
  }

  async userOf(claims) {
    const { rows } = await this.pool.query(
      `select u.* from auth.users u join auth.sessions s on s.user_id = u.id where u.id = $1 and s.id = $2`,
      [claims.sub, claims.session_id ?? null]);
    if (!rows.length) throw authError(403, 'session_not_found', 'Session from session_id claim in JWT does not exist');
    return rows[0];
  }

  async updateUser(claims, body) {
    const user = await this.userOf(claims);
    let hash = null;
    if (body?.password !== undefined) {
      checkPassword(body.password);
      hash = await hashPassword(body.password);
    }
    const metadata = body?.data && typeof body.data === 'object' && !Array.isArray(body.data)
      ? { ...user.raw_user_meta_data, ...body.data } : null;
    const { rows } = await this.pool.query(
      `update auth.users set encrypted_password = coalesce($2, encrypted_password),
         raw_user_meta_data = coalesce($3, raw_user_meta_data), updated_at = now()
       where id = $1 returning *`, [user.id, hash, metadata]);
    return userJson(rows[0]);
  }

  async signOut(claims, scope) {
    if (scope === 'global') {
      await this.pool.query('delete from auth.sessions where user_id = $1', [claims.sub]);
    } else if (scope === 'others') {
      await this.pool.query('delete from auth.sessions where user_id = $1 and id <> $2', [claims.sub, claims.session_id]);
    } else {
      await this.pool.query('delete from auth.sessions where id = $1 and user_id = $2', [claims.session_id, claims.sub]);
    }
  }

  // Writes the recovery mail, with its link to the recovery page, to the
  // outbox; the answer is the same whether the address has an account or not.
  async recover(body) {
    const email = typeof body?.email === 'string' ? body.email.trim().toLowerCase() : '';
    if (!validEmail(email)) throw authError(400, 'validation_failed', 'Unable to validate email address: invalid format');
    const { rows } = await this.pool.query('select id, email from auth.users where lower(email) = $1', [email]);
    if (!rows.length) return {};
    const token = newToken();
    await this.pool.query('insert into auth.recovery_tokens (token_hash, user_id) values ($1, $2)',
      [sha256(token), rows[0].id]);
    const link = `${this.publicUrl()}/auth/v1/verify?token=${token}&type=recovery`;
    const mail = {
      to: rows[0].email,
      subject: 'Recupera tu acceso a Selvras',
      sent_at: new Date().toISOString(),
      token_hash: sha256(token),
      body: `Abre este enlace para elegir una contraseña nueva (sirve una vez, durante una hora): ${link}`,
    };
    fs.appendFileSync(this.outbox, `${JSON.stringify(mail)}\n`, { mode: 0o600 });
    return {};
  }

  // The e-mail address of the account that a recovery token opens, while it
  // is unused and valid; null otherwise.
  async recoveryAccount(token) {
    if (typeof token !== 'string' || token === '' || token.length > 256) return null;
    const { rows } = await this.pool.query(
      `select u.email from auth.recovery_tokens t join auth.users u on u.id = t.user_id
       where t.token_hash = $1 and t.created_at > now() - ${RECOVERY_VALID}`, [sha256(token)]);
    return rows[0]?.email ?? null;
  }

  // Sets the password of the account that a recovery token opens, and uses
  // the token up. Answers false when the token is used or expired; a
  // password that breaks the rules fails as a password update does.
  async resetPassword(token, password) {
    checkPassword(password);
    const hash = await hashPassword(password);
    const email = await this.transaction(async (client) => {
      const { rows } = await client.query(
        `delete from auth.recovery_tokens where token_hash = $1 and created_at > now() - ${RECOVERY_VALID}
         returning user_id`, [sha256(String(token))]);
      if (!rows.length) return null;
      return (await client.query(
        'update auth.users set encrypted_password = $2, updated_at = now() where id = $1 returning email',
        [rows[0].user_id, hash])).rows[0].email;
    });
    if (email) this.accountFailures.succeeded(email.toLowerCase());
    return email !== null;
  }

  // A recovery token from the outbox opens a session once, within an hour.
  async verify(body) {
    const tokenHash = typeof body?.token_hash === 'string' ? body.token_hash
      : typeof body?.token === 'string' ? sha256(body.token) : '';
    if (body?.type !== 'recovery' || !tokenHash) throw authError(403, 'otp_expired', 'Token has expired or is invalid');
    return this.transaction(async (client) => {
      const { rows } = await client.query(
        `delete from auth.recovery_tokens where token_hash = $1 and created_at > now() - ${RECOVERY_VALID}
         returning user_id`, [tokenHash]);
      if (!rows.length) throw authError(403, 'otp_expired', 'Token has expired or is invalid');
      const user = (await client.query('update auth.users set last_sign_in_at = now() where id = $1 returning *',
        [rows[0].user_id])).rows[0];
      return this.issueSession(client, user);
    });
  }

  async handle(req, url, path, body, caller) {
    const route = `${req.method} ${path}`;
    switch (route) {
      case 'GET health':
        return { name: 'selvras-auth', description: 'local authentication service' };
      case 'GET settings':
        return { external: { email: true }, disable_signup: false, mailer_autoconfirm: true };
      case 'POST signup':
        return this.signUp(body);
      case 'POST token': {
        const grant = url.searchParams.get('grant_type');
        if (grant === 'password') return this.passwordGrant(body, req.socket.remoteAddress ?? '');
        if (grant === 'refresh_token') return this.refreshGrant(body);
        throw authError(400, 'validation_failed', 'unsupported_grant_type');
      }
      case 'POST recover':
        return this.recover(body);
      case 'POST verify':
        return this.verify(body);
      case 'GET user':
        return userJson(await this.userOf(requireUser(caller)));
      case 'PUT user':
        return this.updateUser(requireUser(caller), body);
      case 'POST logout':
        await this.signOut(requireUser(caller), url.searchParams.get('scope') ?? 'global');
        return null;
      default:
        throw authError(404, 'not_found', 'Not found');
    }
  }
}

function requireUser(caller) {
  if (!caller.claims?.sub) throw authError(401, 'no_authorization', 'This endpoint requires a valid Bearer token');
  return caller.claims;
}
