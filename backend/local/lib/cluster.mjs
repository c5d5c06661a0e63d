// The private PostgreSQL 15 cluster of one backend folder: created with initdb
// on first use, listening only on a Unix socket inside the folder, run as the
// `postgres` system user when we are root (PostgreSQL refuses to run as root).

import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import pg from 'pg';

const PG_PORT = 5432; // names the socket file; there is no TCP listener

export function pgBinDir() {
  const candidates = [process.env.SELVRAS_PG_BIN, '/usr/lib/postgresql/15/bin'].filter(Boolean);
  for (const dir of candidates) {
    if (fs.existsSync(path.join(dir, 'postgres'))) return dir;
  }
  throw new Error('PostgreSQL 15 was not found (looked in /usr/lib/postgresql/15/bin; '
    + 'install postgresql-15 or set SELVRAS_PG_BIN)');
}

export function layout(dir) {
  const pgRoot = path.join(dir, 'pg');
  return {
    dir,
    pgRoot,
    data: path.join(pgRoot, 'data'),
    socketDir: path.join(pgRoot, 'run'),
    log: path.join(pgRoot, 'postgres.log'),
    port: PG_PORT,
    storage: path.join(dir, 'storage'),
    outbox: path.join(dir, 'outbox.log'),
    secrets: path.join(dir, 'secrets.json'),
    settings: path.join(dir, 'settings.json'),
    gatewayState: path.join(dir, 'gateway.json'),
    gatewayLog: path.join(dir, 'gateway.log'),
  };
}

const runningAsRoot = () => typeof process.getuid === 'function' && process.getuid() === 0;

// Runs a PostgreSQL program as the user that owns the cluster.
function runPg(program, args, options = {}) {
  const bin = path.join(pgBinDir(), program);
  const [command, commandArgs] = runningAsRoot()
    ? ['runuser', ['-u', 'postgres', '--', bin, ...args]]
    : [bin, args];
  const result = spawnSync(command, commandArgs, { encoding: 'utf8', ...options });
  if (result.error) throw result.error;
  return result;
}

function postgresIds() {
  const uid = Number(execFileSync('id', ['-u', 'postgres'], { encoding: 'utf8' }).trim());
  const gid = Number(execFileSync('id', ['-g', 'postgres'], { encoding: 'utf8' }).trim());
  return { uid, gid };
}

// As root the cluster's folder belongs to `postgres`, and that user must be
// able to reach it through the folders above.
function prepareOwnership(l) {
  fs.mkdirSync(l.socketDir, { recursive: true, mode: 0o700 });
  if (!runningAsRoot()) return;
  const { uid, gid } = postgresIds();
  for (const p of [l.pgRoot, l.socketDir]) fs.chownSync(p, uid, gid);
  fs.chmodSync(l.pgRoot, 0o700);
  let d = path.dirname(l.pgRoot);
  const blocked = [];
  while (true) {
    const mode = fs.statSync(d).mode;
    if ((mode & 0o001) === 0) blocked.push(d);
    const up = path.dirname(d);
    if (up === d) break;
    d = up;
  }
  // Our own backend folder may be opened for traversal; folders above it are
  // the caller's, so we only say what is missing.
  if (blocked.length && blocked[0] === l.dir) {
    fs.chmodSync(l.dir, fs.statSync(l.dir).mode | 0o001);
    blocked.shift();
  }
  if (blocked.length) {
    throw new Error(`the postgres user cannot reach ${l.pgRoot}: ${blocked.join(', ')} `
      + 'must be searchable by others (chmod o+x), or use another --dir');
  }
}

export function isInitialised(l) {
  return fs.existsSync(path.join(l.data, 'PG_VERSION'));
}

const SETTINGS_MARK = '# selvras local backend';

// Our settings live in one block at the end of postgresql.conf, rewritten
// whenever the data folder moves (a copy of the template keeps the
// template's socket folder otherwise).
function writeSettings(l) {
  const file = path.join(l.data, 'postgresql.conf');
  const text = fs.readFileSync(file, 'utf8');
  const mark = text.indexOf(SETTINGS_MARK);
  const settings = [
    "listen_addresses = ''",
    `unix_socket_directories = '${l.socketDir.replace(/'/g, "''")}'`,
    'unix_socket_permissions = 0700',
    `port = ${l.port}`,
    'max_connections = 60',
    'shared_buffers = 64MB',
    'synchronous_commit = off',
    "timezone = 'UTC'",
    'log_min_messages = warning',
  ];
  fs.writeFileSync(file, `${mark >= 0 ? text.slice(0, mark) : `${text}\n`}${SETTINGS_MARK}\n${settings.join('\n')}\n`);
}

function initdb(l) {
  prepareOwnership(l);
  const r = runPg('initdb', ['-D', l.data, '-U', 'postgres', '--auth=trust', '-E', 'UTF8',
    '--locale=C.UTF-8', '--no-sync', '--no-instructions'], { cwd: '/' });
  if (r.status !== 0) throw new Error(`initdb failed: ${r.stderr || r.stdout}`);
  writeSettings(l);
}

function sqlFiles(backendRoot) {
  return [
    path.join(backendRoot, 'local/sql/platform.sql'),
    ...fs.readdirSync(path.join(backendRoot, 'sql')).filter((f) => /^\d+_.*\.sql$/.test(f)).sort()
      .map((f) => path.join(backendRoot, 'sql', f)),
    path.join(backendRoot, 'local/sql/capture.sql'),
    path.join(backendRoot, 'local/sql/seed.sql'),
  ];
}

// A freshly migrated cluster is kept once per set of SQL files (in the
// temporary folder, per user) and copied for every new backend folder, which
// saves initdb and the migrations on each start of a test backend.
async function templateFor(backendRoot) {
  const hash = crypto.createHash('sha256');
  hash.update(execFileSync(path.join(pgBinDir(), 'postgres'), ['--version'], { encoding: 'utf8' }));
  hash.update(writeSettings.toString());
  for (const f of sqlFiles(backendRoot)) hash.update(`${path.relative(backendRoot, f)}\0${fs.readFileSync(f, 'utf8')}\0`);
  const key = hash.digest('hex').slice(0, 16);
  const base = path.join(os.tmpdir(), `selvras-backend-templates-${process.getuid?.() ?? 'user'}`);
  fs.mkdirSync(base, { recursive: true, mode: 0o711 });
  const done = path.join(base, key);
  if (isInitialised(layout(done))) return layout(done);
  const building = layout(path.join(base, `${key}.${process.pid}.${crypto.randomBytes(4).toString('hex')}`));
  fs.mkdirSync(building.dir, { mode: 0o711 });
  try {
    initdb(building);
    start(building);
    try {
      await migrate(building, backendRoot);
    } finally {
      stop(building);
    }
    try {
      fs.renameSync(building.dir, done);
    } catch (e) {
      if (!isInitialised(layout(done))) throw e; // another run made it first
    }
  } finally {
    if (fs.existsSync(building.dir)) fs.rmSync(building.dir, { recursive: true, force: true });
  }
  // Templates of older SQL are dropped after a day.
  for (const name of fs.readdirSync(base)) {
    const p = path.join(base, name);
    if (name !== key && Date.now() - fs.statSync(p).mtimeMs > 24 * 3600 * 1000) {
      fs.rmSync(p, { recursive: true, force: true });
    }
  }
  return layout(done);
}

// Creates the folder's cluster on first use: a copy of the template cluster
// (already migrated), or initdb when no template can be made.
export async function initialise(l, backendRoot) {
  prepareOwnership(l);
  if (isInitialised(l)) return false;
  let template = null;
  try {
    template = await templateFor(backendRoot);
  } catch (e) {
    process.stderr.write(`backend: no template cluster (${e.message.split('\n')[0]}); running initdb\n`);
  }
  if (template) {
    const r = spawnSync('cp', ['-a', template.data, l.data], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`copying the template cluster failed: ${r.stderr}`);
    writeSettings(l);
  } else {
    initdb(l);
  }
  return true;
}

export function isRunning(l) {
  if (!isInitialised(l)) return false;
  const r = runPg('pg_ctl', ['-D', l.data, 'status'], { cwd: '/' });
  return r.status === 0;
}

export function start(l) {
  prepareOwnership(l);
  if (isRunning(l)) return false;
  if (runningAsRoot()) {
    const { uid, gid } = postgresIds();
    fs.closeSync(fs.openSync(l.log, 'a'));
    fs.chownSync(l.log, uid, gid);
  }
  const r = runPg('pg_ctl', ['-D', l.data, '-l', l.log, '-w', '-t', '60', 'start'], { cwd: '/' });
  if (r.status !== 0) {
    let tail = '';
    try { tail = fs.readFileSync(l.log, 'utf8').split('\n').slice(-15).join('\n'); } catch { /* no log */ }
    throw new Error(`PostgreSQL did not start: ${r.stderr || r.stdout}\n${tail}`);
  }
  return true;
}

export function stop(l) {
  if (!isRunning(l)) return false;
  // A folder about to be deleted needs no shutdown checkpoint.
  const mode = process.env.SELVRAS_PG_STOP_MODE === 'immediate' ? 'immediate' : 'fast';
  const r = runPg('pg_ctl', ['-D', l.data, '-m', mode, '-w', '-t', '60', 'stop'], { cwd: '/' });
  if (r.status !== 0) throw new Error(`PostgreSQL did not stop: ${r.stderr || r.stdout}`);
  return true;
}

export function connectionConfig(l, extra = {}) {
  return { host: l.socketDir, port: l.port, user: 'postgres', database: 'postgres', ...extra };
}

export async function withClient(l, fn) {
  const client = new pg.Client(connectionConfig(l));
  await client.connect();
  try {
    return await fn(client);
  } finally {
    await client.end();
  }
}

// Applies the platform stand-in, every migration not yet applied (in name
// order), then the local change feed and the seed. Each file runs in its own
// transaction and is recorded, so a second run only adds what is new.
export async function migrate(l, backendRoot) {
  const steps = [
    { name: 'local/platform', file: path.join(backendRoot, 'local/sql/platform.sql'), always: true },
    ...fs.readdirSync(path.join(backendRoot, 'sql'))
      .filter((f) => /^\d+_.*\.sql$/.test(f)).sort()
      .map((f) => ({ name: f, file: path.join(backendRoot, 'sql', f) })),
    { name: 'local/capture', file: path.join(backendRoot, 'local/sql/capture.sql'), always: true },
    { name: 'local/seed', file: path.join(backendRoot, 'local/sql/seed.sql'), always: true },
  ];
  return withClient(l, async (client) => {
    await client.query('set client_min_messages = warning');
    await client.query('create schema if not exists selvras_local');
    await client.query(`create table if not exists selvras_local.migrations (
      name text primary key, applied_at timestamptz not null default now())`);
    const done = new Set((await client.query('select name from selvras_local.migrations')).rows.map((r) => r.name));
    const applied = [];
    for (const step of steps) {
      if (!step.always && done.has(step.name)) continue;
      const sql = fs.readFileSync(step.file, 'utf8');
      await client.query('begin');
      try {
        await client.query(sql);
        if (!step.always) await client.query('insert into selvras_local.migrations (name) values ($1)', [step.name]);
        await client.query('commit');
      } catch (e) {
        await client.query('rollback');
        throw new Error(`migration ${step.name} failed: ${e.message}`);
      }
      if (!step.always) applied.push(step.name);
    }
    return applied;
  });
}
