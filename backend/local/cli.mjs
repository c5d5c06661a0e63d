#!/usr/bin/env node
// scripts/backend: start, stop, reset the local backend of one folder, and
// create its protected owner account. `start` prints one line of JSON with
// what clients need to reach it.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as cluster from './lib/cluster.mjs';
import { hashPassword } from './lib/passwords.mjs';
import { ensureSettings } from './lib/settings.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const backendRoot = path.resolve(here, '..');
const repoRoot = path.resolve(backendRoot, '..');

export const DEFAULT_PORT = 54321;
export const DEFAULT_PUBLISHABLE_KEY = 'sb_publishable_selvras_local_development_key';

function usage() {
  return `usage: scripts/backend start [--dir DIR] [--port N]
       scripts/backend stop [--dir DIR]
       scripts/backend reset [--dir DIR]
       scripts/backend create-owner --email E --password P [--name NAME] [--dir DIR]
DIR defaults to .local/backend in the repository, N to ${DEFAULT_PORT} (0 picks a free port).`;
}

function parseArgs(argv) {
  const [command, ...rest] = argv;
  const options = {};
  for (let i = 0; i < rest.length; i++) {
    const arg = rest[i];
    const m = /^--(dir|port|email|password|name)(?:=(.*))?$/.exec(arg);
    if (!m) throw new UsageError(`unknown argument: ${arg}`);
    const value = m[2] !== undefined ? m[2] : rest[++i];
    if (value === undefined) throw new UsageError(`--${m[1]} needs a value`);
    options[m[1]] = value;
  }
  return { command, options };
}

class UsageError extends Error {}

function resolveDir(options) {
  const dir = path.resolve(options.dir ?? path.join(repoRoot, '.local/backend'));
  fs.mkdirSync(dir, { recursive: true });
  return fs.realpathSync(dir);
}

// The token-signing secret and the service-role key belong to one folder;
// they are made on first use and never leave it.
function loadSecrets(l) {
  if (fs.existsSync(l.secrets)) return JSON.parse(fs.readFileSync(l.secrets, 'utf8'));
  const secrets = {
    jwtSecret: crypto.randomBytes(48).toString('base64url'),
    serviceRoleKey: `sb_secret_${crypto.randomBytes(24).toString('base64url')}`,
    publishableKey: process.env.SELVRAS_BACKEND_PUBLISHABLE_KEY || DEFAULT_PUBLISHABLE_KEY,
  };
  fs.writeFileSync(l.secrets, JSON.stringify(secrets, null, 2), { mode: 0o600 });
  return secrets;
}

function readGatewayState(l) {
  try {
    const state = JSON.parse(fs.readFileSync(l.gatewayState, 'utf8'));
    process.kill(state.pid, 0);
    return state;
  } catch {
    return null;
  }
}

async function answers(url) {
  try {
    const res = await fetch(`${url}/health`, { signal: AbortSignal.timeout(2000) });
    return res.ok;
  } catch {
    return false;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startGateway(l, port) {
  fs.rmSync(l.gatewayState, { force: true });
  const log = fs.openSync(l.gatewayLog, 'a');
  const child = spawn(process.execPath, [path.join(here, 'gateway.mjs'), '--dir', l.dir, '--port', String(port)], {
    detached: true,
    stdio: ['ignore', log, log],
  });
  child.unref();
  let exited = null;
  child.on('exit', (code) => { exited = code; });
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (exited !== null) break;
    const state = readGatewayState(l);
    if (state && await answers(state.url)) return state;
    await sleep(50);
  }
  const tail = fs.readFileSync(l.gatewayLog, 'utf8').split('\n').slice(-20).join('\n');
  if (exited === null) {
    try { process.kill(child.pid, 'SIGTERM'); } catch { /* gone */ }
  }
  throw new Error(`the gateway did not start:\n${tail}`);
}

// Answers the migrations applied now (none when the folder was up to date).
async function ensurePostgres(l) {
  await cluster.initialise(l, backendRoot);
  cluster.start(l);
  return cluster.migrate(l, backendRoot);
}

export async function start(options) {
  const dir = resolveDir(options);
  const l = cluster.layout(dir);
  const port = options.port === undefined ? DEFAULT_PORT : Number(options.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new UsageError(`invalid port: ${options.port}`);
  const secrets = loadSecrets(l);
  ensureSettings(l.settings);
  const applied = await ensurePostgres(l);
  let state = readGatewayState(l);
  // A gateway started before new migrations restarts to read the new catalog.
  if (state && (applied.length > 0 || !(await answers(state.url)))) {
    try { process.kill(state.pid, 'SIGTERM'); } catch { /* gone */ }
    for (let i = 0; i < 100 && readGatewayState(l); i++) await sleep(50);
    state = null;
  }
  if (state && port !== 0 && state.port !== port) {
    throw new Error(`the backend of ${dir} already runs on port ${state.port}; stop it first`);
  }
  if (!state) state = await startGateway(l, port);
  return {
    url: state.url,
    publishableKey: secrets.publishableKey,
    serviceRoleKey: secrets.serviceRoleKey,
    dir,
    pgSocketDir: l.socketDir,
    pgPort: l.port,
  };
}

export async function stop(options) {
  const dir = resolveDir(options);
  const l = cluster.layout(dir);
  const state = readGatewayState(l);
  if (state) {
    try { process.kill(state.pid, 'SIGTERM'); } catch { /* gone */ }
    for (let i = 0; i < 100; i++) {
      try { process.kill(state.pid, 0); } catch { break; }
      await sleep(50);
    }
    try { process.kill(state.pid, 'SIGKILL'); } catch { /* stopped */ }
  }
  fs.rmSync(l.gatewayState, { force: true });
  if (cluster.isInitialised(l)) cluster.stop(l);
}

export async function reset(options) {
  await stop(options);
  const dir = resolveDir(options);
  const l = cluster.layout(dir);
  for (const p of [l.pgRoot, l.storage, l.outbox, l.secrets, l.gatewayLog, l.gatewayState]) {
    fs.rmSync(p, { recursive: true, force: true });
  }
}

export async function createOwner(options) {
  if (!options.email || !options.password) throw new UsageError('create-owner needs --email and --password');
  const email = options.email.trim().toLowerCase();
  if (!/^[^\s@]+@[^\s@]+$/.test(email)) throw new UsageError(`invalid e-mail address: ${options.email}`);
  if (options.password.length < 8) throw new UsageError('the password must have at least 8 characters');
  const dir = resolveDir(options);
  const l = cluster.layout(dir);
  await ensurePostgres(l);
  const hash = await hashPassword(options.password);
  const name = (options.name ?? 'Selvras').trim() || 'Selvras';
  return cluster.withClient(l, async (client) => {
    await client.query('begin');
    try {
      const owner = await client.query(
        `select p.id, u.email from public.profiles p join auth.users u on u.id = p.id where p.role = 'owner'`);
      if (owner.rows.length && owner.rows[0].email.toLowerCase() !== email) {
        throw new Error(`an owner account already exists (${owner.rows[0].email})`);
      }
      const user = await client.query(
        `insert into auth.users (email, encrypted_password, email_confirmed_at, raw_user_meta_data)
         values ($1, $2, now(), jsonb_build_object('artist_name', $3::text))
         on conflict (lower(email)) do update set encrypted_password = excluded.encrypted_password,
           updated_at = now()
         returning id`, [email, hash, name]);
      const id = user.rows[0].id;
      await client.query(`update public.profiles set role = 'owner', status = 'active' where id = $1`, [id]);
      await client.query('commit');
      return { id, email, role: 'owner', status: 'active' };
    } catch (e) {
      await client.query('rollback');
      throw e;
    }
  });
}

async function main() {
  let parsed;
  try {
    parsed = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(`backend: ${e.message}\n${usage()}`);
    process.exit(2);
  }
  const { command, options } = parsed;
  const commands = { start, stop, reset, 'create-owner': createOwner };
  if (!commands[command]) {
    console.error(usage());
    process.exit(command ? 2 : 0);
  }
  try {
    const result = await commands[command](options);
    if (result !== undefined) process.stdout.write(`${JSON.stringify(result)}\n`);
  } catch (e) {
    console.error(`backend ${command}: ${e.message}`);
    process.exit(e instanceof UsageError ? 2 : 1);
  }
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  await main();
}
