#!/usr/bin/env node
// The local backend's gateway: one HTTP server on 127.0.0.1 that speaks the
// part of the hosted API the clients use (auth, rest, rpc, realtime, storage,
// functions) in front of the folder's PostgreSQL.
//
//   node gateway.mjs --dir DIR [--port N]

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import pg from 'pg';
import { AuthService } from './lib/auth.mjs';
import { connectionConfig, layout } from './lib/cluster.mjs';
import { Catalog, createPool, openAll } from './lib/db.mjs';
import { ApiError, CORS_HEADERS, fromPgError, readJson, restError, send } from './lib/http.mjs';
import { RealtimeService } from './lib/realtime.mjs';
import { isRecoveryPageRequest, recoveryPage } from './lib/recovery_page.mjs';
import { handleRest } from './lib/rest.mjs';
import { readSettings } from './lib/settings.mjs';
import { StorageService } from './lib/storage.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function argument(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const dir = argument('dir');
if (!dir) {
  console.error('usage: gateway.mjs --dir DIR [--port N]');
  process.exit(2);
}
const l = layout(path.resolve(dir));
const secrets = JSON.parse(fs.readFileSync(l.secrets, 'utf8'));
const settings = readSettings(l.settings);
const requestedPort = Number(argument('port', '54321'));

const pool = createPool(connectionConfig(l));
let catalog = await Catalog.load(pool);
let catalogLoadedAt = Date.now();
async function reloadCatalog() {
  // A miss reloads at most once a second.
  if (Date.now() - catalogLoadedAt > 1000) {
    catalog = await Catalog.load(pool);
    catalogLoadedAt = Date.now();
  }
  return catalog;
}

let publicUrl = '';
const auth = new AuthService({
  pool, secret: secrets.jwtSecret, outbox: l.outbox, publicUrl: () => publicUrl, accessTokenSeconds: settings.jwtExpiry,
});
const storage = new StorageService({ pool, root: l.storage, auth });

// The API key decides the base role: the publishable key is anonymous, the
// service key is the service role; anything else is refused.
function acceptApiKey(key) {
  if (typeof key !== 'string' || key === '') return null;
  if (key === secrets.publishableKey) return 'anon';
  if (key === secrets.serviceRoleKey) return 'service_role';
  return null;
}

const listenClient = new pg.Client(connectionConfig(l));
await listenClient.connect();
listenClient.on('error', (e) => {
  console.error(`change feed connection lost: ${e.message}`);
  process.exit(1);
});
const realtime = new RealtimeService({
  pool,
  catalog: () => catalog,
  listenClient,
  verifyAccessToken: (token) => auth.verifyAccessToken(token),
  acceptApiKey,
});
await realtime.start();

// The caller of a request: the API key's role, or the role of the bearer
// token's claims.
async function callerOf(req, { tokenRequired = false } = {}) {
  const apiRole = acceptApiKey(req.headers.apikey);
  const bearer = /^Bearer\s+(.+)$/i.exec(req.headers.authorization ?? '')?.[1]?.trim();
  if (!apiRole) {
    const bearerRole = acceptApiKey(bearer);
    if (!bearerRole) {
      throw new ApiError(401, { message: 'Invalid API key', hint: 'Double check the apikey header.' });
    }
    return { role: bearerRole, claims: { role: bearerRole } };
  }
  if (!bearer || acceptApiKey(bearer)) {
    if (tokenRequired) return { role: apiRole, claims: null };
    const role = acceptApiKey(bearer) ?? apiRole;
    return { role, claims: { role } };
  }
  const claims = await auth.verifyAccessToken(bearer);
  if (!['anon', 'authenticated', 'service_role'].includes(claims.role)) {
    throw restError(401, 'PGRST301', 'JWT role is not allowed');
  }
  return { role: claims.role, claims };
}

function functionFixture(name) {
  const file = path.join(here, 'fixtures', `${name}.json`);
  if (!/^[a-z0-9-]+$/.test(name) || !fs.existsSync(file)) return null;
  return fs.readFileSync(file);
}

async function route(req, res, url) {
  const p = url.pathname;
  if (p === '/health') return send(res, 200, { status: 'ok' });
  const service = /^\/(auth|rest|storage|functions)\/v1(?:\/(.*))?$/.exec(p);
  if (!service) return send(res, 404, { message: 'not found' });
  const [, kind, rest = ''] = service;
  // Stored objects are answered under the type their uploader chose: the
  // browser must not guess another.
  const serviceHeaders = kind === 'storage' ? { 'x-content-type-options': 'nosniff' } : {};
  let caller;
  try {
    if (kind === 'auth' && rest === 'verify' && isRecoveryPageRequest(req)) {
      const page = await recoveryPage(auth, req, url);
      return send(res, page.status, page.html, page.headers);
    }
    if (kind === 'auth') {
      caller = await callerOf(req, { tokenRequired: true }).catch((e) => {
        // The health and settings pages, sign-up and sign-in need only the key.
        if (e.status === 401 && acceptApiKey(req.headers.apikey)) return { role: 'anon', claims: null };
        throw e;
      });
      const body = ['POST', 'PUT'].includes(req.method) ? await readJson(req) : undefined;
      const answer = await auth.handle(req, url, rest, body, caller);
      return send(res, answer === null ? 204 : 200, answer, { 'x-supabase-api-version': '2024-01-01' });
    }
    // Signed and public object links are loaded by image tags and downloads,
    // without keys: the token or the bucket's publicity is the permission.
    const keyless = kind === 'storage' && (req.method === 'GET' || req.method === 'HEAD')
      && /^object\/(sign|public)\//.test(rest);
    caller = keyless ? { role: 'anon', claims: { role: 'anon' } } : await callerOf(req);
    const ctx = { pool, role: caller.role, claims: caller.claims, method: req.method, catalog: () => catalog, reloadCatalog };
    if (kind === 'rest') {
      const body = ['POST', 'PATCH', 'PUT'].includes(req.method) ? await readJson(req) : undefined;
      const answer = await handleRest(ctx, req, url, rest, body);
      return send(res, answer.status, answer.body, answer.headers);
    }
    if (kind === 'storage') {
      const answer = await storage.handle(ctx, req, url, rest, () => readJson(req));
      if (answer.raw) {
        return send(res, answer.status, req.method === 'HEAD' ? null : answer.raw, { ...answer.headers, ...serviceHeaders });
      }
      return send(res, answer.status, answer.body, serviceHeaders);
    }
    // functions
    if (req.method !== 'POST' && req.method !== 'GET') return send(res, 405, { message: 'method not allowed' });
    const fixture = functionFixture(rest);
    if (!fixture) return send(res, 404, { message: `function ${rest} not found` });
    return send(res, 200, fixture.toString('utf8'));
  } catch (e) {
    const error = fromPgError(e, caller?.role);
    if (error.status >= 500 && !e.code) console.error(`${req.method} ${p}: ${e.stack ?? e.message}`);
    return send(res, error.status, error.body, { ...error.headers, ...serviceHeaders });
  }
}

const server = http.createServer((req, res) => {
  if (req.method === 'OPTIONS') {
    res.writeHead(204, CORS_HEADERS);
    res.end();
    return;
  }
  let url;
  try {
    url = new URL(req.url, 'http://127.0.0.1');
  } catch {
    send(res, 400, { message: 'bad request' });
    return;
  }
  route(req, res, url).catch((e) => {
    console.error(e);
    send(res, 500, { message: 'internal error' });
  });
});
server.keepAliveTimeout = 65000;

server.on('upgrade', (req, socket, head) => {
  let url;
  try {
    url = new URL(req.url, 'http://127.0.0.1');
  } catch {
    socket.destroy();
    return;
  }
  if (url.pathname !== '/realtime/v1/websocket') {
    socket.write('HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n');
    socket.destroy();
    return;
  }
  realtime.handleUpgrade(req, socket, head, url);
});

server.listen(requestedPort, '127.0.0.1', () => {
  openAll(pool);
  const { port } = server.address();
  publicUrl = `http://127.0.0.1:${port}`;
  const state = { pid: process.pid, port, url: publicUrl };
  const temp = `${l.gatewayState}.tmp`;
  fs.writeFileSync(temp, JSON.stringify(state));
  fs.renameSync(temp, l.gatewayState);
  console.log(`gateway listening on ${publicUrl}`);
});
server.on('error', (e) => {
  console.error(`gateway: ${e.message}`);
  process.exit(1);
});

function shutdown() {
  realtime.close();
  server.close();
  try {
    const state = JSON.parse(fs.readFileSync(l.gatewayState, 'utf8'));
    if (state.pid === process.pid) fs.rmSync(l.gatewayState, { force: true });
  } catch { /* already gone */ }
  Promise.allSettled([pool.end(), listenClient.end()]).finally(() => process.exit(0));
  setTimeout(() => process.exit(0), 2000).unref();
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
