// The browser tests' harness: a private local backend, one native test host
// per DJ (the real command table and the embedded front end), and Debian's
// Chromium driven by playwright-core, showing the page that the host serves
// under its production content security policy. Any policy violation fails
// the test that caused it.
//
// The bundle talks to the backend address it was built with, so the tests
// run inside a network namespace of their own (see CMakeLists.txt), where
// that address is free; the backend starts on it.
import { execFile, spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';

import { createNativeFakes } from './native-fakes.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const backendUrl = process.env.SELVRAS_BACKEND_URL || 'http://127.0.0.1:54321';
export const publishableKey = process.env.SELVRAS_BACKEND_PUBLISHABLE_KEY || 'sb_publishable_selvras_local_development_key';
export const artifactsDir = process.env.SELVRAS_E2E_ARTIFACTS || path.join(os.tmpdir(), 'selvras-e2e-artifacts');
const hostBinary = process.env.SELVRAS_TEST_HOST;
const recordsBinary = process.env.SELVRAS_TEST_RECORDS;
const NOT_AVAILABLE = 'is not available yet';

export const tempDir = (name) => fs.mkdtempSync(path.join(os.tmpdir(), `selvras-e2e-${name}-`));

// ---- backend ----

export async function startBackend() {
  const dir = tempDir('backend');
  const port = new URL(backendUrl).port;
  const script = process.env.SELVRAS_BACKEND_SCRIPT || path.join(repoRoot, 'scripts/backend');
  const { stdout } = await run(script, ['start', '--dir', dir, '--port', port], {
    env: { ...process.env, SELVRAS_BACKEND_PUBLISHABLE_KEY: publishableKey },
    maxBuffer: 1 << 20,
  });
  const info = JSON.parse(stdout.trim().split('\n').pop());
  if (info.url.replace(/\/$/, '') !== backendUrl) throw new Error(`backend at ${info.url}, the bundle expects ${backendUrl}`);
  return {
    ...info,
    async createOwner({ email, password, name }) {
      await run(script, ['create-owner', '--dir', dir, '--email', email, '--password', password, '--name', name]);
      return await signIn(email, password);
    },
    async stop() {
      await run(script, ['stop', '--dir', dir]).catch(() => undefined);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// One call of the backend's interface; a refusal throws with its text.
export async function rest(pathname, { token, key = publishableKey, method = 'GET', body, headers = {} } = {}) {
  const response = await fetch(`${backendUrl}${pathname}`, {
    method,
    headers: {
      apikey: key,
      'content-type': 'application/json',
      ...(token ? { authorization: `Bearer ${token}` } : {}),
      ...headers,
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  const value = text ? JSON.parse(text) : null;
  if (!response.ok) throw new Error(`${method} ${pathname}: ${response.status} ${text}`);
  return value;
}

// A signed-in account seen from the test: REST calls with its token.
export async function signIn(email, password) {
  const session = await rest('/auth/v1/token?grant_type=password', { method: 'POST', body: { email, password } });
  const token = session.access_token;
  const representation = { prefer: 'return=representation' };
  return {
    email,
    token,
    userId: session.user.id,
    rpc: (name, args = {}) => rest(`/rest/v1/rpc/${name}`, { token, method: 'POST', body: args }),
    select: (table, query) => rest(`/rest/v1/${table}?${query}`, { token }),
    insert: (table, rows) => rest(`/rest/v1/${table}`, { token, method: 'POST', body: rows, headers: representation }),
    update: (table, query, values) => rest(`/rest/v1/${table}?${query}`, { token, method: 'PATCH', body: values, headers: representation }),
    upsert: (table, rows, conflict) =>
      rest(`/rest/v1/${table}?on_conflict=${conflict}`, {
        token,
        method: 'POST',
        body: rows,
        headers: { prefer: 'resolution=merge-duplicates,return=representation' },
      }),
  };
}

// ---- native test host ----

// One record server for every host of a run, on loopback: the hosts' nodes
// publish their addresses there and find each other's, without relays. It
// ends when this process does (its standard input closes). Without
// SELVRAS_TEST_RECORDS (the benchmarks) the hosts keep the product's
// settings and trade nothing.
let records = null;
async function p2pEnvironment() {
  if (!recordsBinary) return {};
  records ??= new Promise((resolve, reject) => {
    const child = spawn(recordsBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    child.once('error', reject);
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      child.unref();
      child.stdin.unref();
      child.stdout.unref();
      resolve(JSON.parse(line));
    });
  });
  const p2p = await records;
  return {
    SELVRAS_P2P_RELAYS: 'off',
    SELVRAS_P2P_RECORD_SERVER: p2p.recordServer,
    SELVRAS_P2P_DNS_ORIGIN: p2p.dnsOrigin,
    SELVRAS_P2P_DNS_SERVER: p2p.dnsServer,
    SELVRAS_P2P_BIND: '127.0.0.1:0',
  };
}

// A host in a home of its own; with `home`, a host started again in the home
// an earlier one left (its data folder, node identity and blob store). With
// `netns` and `network` (a NAT lab's), the host's computer sits in that
// namespace and meets the network through the lab's servers.
export async function startHost(name, { home = tempDir(`host-${name}`), netns, network } = {}) {
  if (!hostBinary) throw new Error('SELVRAS_TEST_HOST names the native test host');
  const p2p = network ?? (await p2pEnvironment());
  const [command, args] = netns ? ['ip', ['netns', 'exec', netns, hostBinary]] : [hostBinary, []];
  const child = spawn(command, args, {
    env: {
      ...process.env,
      ...p2p,
      HOME: home,
      XDG_DATA_HOME: `${home}/data`,
      XDG_CONFIG_HOME: `${home}/config`,
      XDG_CACHE_HOME: `${home}/cache`,
    },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const events = new EventEmitter();
  events.setMaxListeners(100);
  const pending = new Map();
  let nextId = 1;
  // A host that died answers nothing more: its pending and later calls fail.
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let gone = false;
  exited.then(() => {
    gone = true;
    for (const call of pending.values()) call.reject(new Error('the test host has exited'));
    pending.clear();
  });
  child.stdin.on('error', () => undefined);
  const lines = readline.createInterface({ input: child.stdout });
  const ready = new Promise((resolve) => events.once('ready', resolve));
  lines.on('line', (line) => {
    const message = JSON.parse(line);
    if (message.ready) return events.emit('ready');
    if (message.event) return events.emit('event', message.event, message.payload);
    const call = pending.get(message.id);
    pending.delete(message.id);
    if (!call) return;
    if (message.ok) call.resolve(message.value);
    else call.reject(new Error(message.error));
  });
  // A command's arguments follow its line as a line of JSON text of their own.
  const send = (message, argsText) =>
    new Promise((resolve, reject) => {
      if (gone) return reject(new Error('the test host has exited'));
      const id = nextId++;
      pending.set(id, { resolve, reject });
      child.stdin.write(`${JSON.stringify({ id, ...message })}\n`);
      if (argsText !== undefined) child.stdin.write(`${argsText}\n`);
    });
  await ready;

  const fakes = createNativeFakes({
    emit: (event, payload) => events.emit('event', event, payload),
    invoke: (cmd, args) => host.invoke(cmd, args),
  });
  const calls = [];
  const host = {
    name,
    home,
    pid: child.pid,
    events,
    calls,
    fakes,
    // Calls a command: the real table first, a stand-in where the table
    // says the command is not available yet. The page's bridge hands on its
    // arguments as JSON text, read here only where the harness needs them.
    async invoke(cmd, args = {}, argsText = undefined) {
      let parsed = argsText === undefined ? args : undefined;
      const text = argsText ?? JSON.stringify(args ?? {});
      const entry = {
        cmd,
        get args() {
          parsed ??= JSON.parse(text);
          return parsed;
        },
      };
      calls.push(entry);
      if (cmd === 'plugin:dialog|open') return host.answerDialog(entry.args);
      if (cmd === 'plugin:fs|watch') return host.watch(entry.args);
      if (cmd === 'plugin:resources|close') return host.closeWatch(entry.args);
      if (cmd === 'plugin:fs|read_file') return host.readFile(entry.args);
      const started = performance.now();
      entry.at = started;
      try {
        return await send({ cmd }, text);
      } catch (error) {
        const fake = fakes.commands[cmd];
        if (fake && String(error.message).includes(NOT_AVAILABLE)) {
          entry.viaStandIn = true;
          return await fake(entry.args);
        }
        throw error;
      } finally {
        entry.ms = performance.now() - started;
      }
    },
    asset: (assetPath) => send({ asset: assetPath }),
    // The folder dialog: the test says what the member picks next.
    nextPicks: [],
    async answerDialog() {
      const pick = host.nextPicks.shift() ?? null;
      if (pick) host.granted.push(await send({ picked: pick }));
      return pick;
    },
    // The shell's file read: only what a dialog granted, answered in base64
    // as the shell answers it (the page's bridge hands on the bytes).
    granted: [],
    readFile({ path: file }) {
      const real = fs.realpathSync(file);
      if (!host.granted.some((granted) => real === granted || real.startsWith(`${granted}/`))) {
        throw new Error(`forbidden path: ${file}`);
      }
      return fs.readFileSync(real).toString('base64');
    },
    watches: new Map(),
    nextWatch: 1,
    watch({ paths, options }) {
      const rid = host.nextWatch++;
      let timer = null;
      const fire = () => {
        clearTimeout(timer);
        timer = setTimeout(() => events.emit('event', `fs-watch:${rid}`, { paths }), options?.delayMs ?? 0);
      };
      const watchers = paths.map((folder) => fs.watch(folder, { recursive: Boolean(options?.recursive) }, fire));
      host.watches.set(rid, () => {
        clearTimeout(timer);
        watchers.forEach((watcher) => watcher.close());
      });
      return rid;
    },
    closeWatch({ rid }) {
      host.watches.get(rid)?.();
      host.watches.delete(rid);
      return null;
    },
    // The computer stops at once: no goodbye to its peers, nothing flushed.
    async kill() {
      for (const close of host.watches.values()) close();
      child.kill('SIGKILL');
      await exited;
    },
    async stop() {
      for (const close of host.watches.values()) close();
      child.stdin.end();
      await exited;
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  return host;
}

// ---- NAT lab ----

// Namespaces with a public side (relay, STUN, record and DNS server) and two
// hosts, each behind a router doing `routers[i]` ("endpoint-independent",
// "endpoint-dependent", "udp-dropped" or "none"). Both hosts reach the
// backend at the address the app was built with, through their routers and
// the public side. Answers { skip } where
// namespaces or nft cannot be had. `report()` answers the bytes the relay
// carried between nodes and every namespace's addresses, routes and nft
// counters.
export async function startNatLab(routers) {
  const binary = process.env.SELVRAS_TEST_NAT_LAB;
  if (!binary) throw new Error('SELVRAS_TEST_NAT_LAB names the NAT lab');
  const port = new URL(backendUrl).port;
  const child = spawn(binary, [...routers, '--backend', port], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await lines.next();
    if (done) throw new Error('the NAT lab has exited');
    return JSON.parse(value);
  };
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lab = await next();
  if (lab.skip) {
    await exited;
    return { skip: lab.skip };
  }
  return {
    hostA: lab.hostA,
    hostB: lab.hostB,
    network: {
      SELVRAS_P2P_RELAYS: lab.relays,
      SELVRAS_P2P_RELAY_CA: lab.relayCa,
      SELVRAS_P2P_RECORD_SERVER: lab.recordServer,
      SELVRAS_P2P_DNS_ORIGIN: lab.dnsOrigin,
      SELVRAS_P2P_DNS_SERVER: lab.dnsServer,
    },
    async report() {
      child.stdin.write('report\n');
      return await next();
    },
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

// ---- browser ----

export async function launchBrowser() {
  return await chromium.launch({
    executablePath: process.env.SELVRAS_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// The page's bridge: window.__SELVRAS__ forwards calls to the harness, and
// the harness forwards native events into the page.
const SHIM = () => {
  const listeners = new Map();
  // Payloads arrive as JSON text and are parsed here, as the desktop shell's
  // bridge does (handing the page a text is also far cheaper for the driver
  // than an object of many fields).
  window.__selvrasTestEmit = (event, text) => {
    const payload = JSON.parse(text);
    for (const listener of [...(listeners.get(event) ?? [])]) {
      try {
        listener({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };
  window.__SELVRAS__ = Object.freeze({
    // File reads arrive in base64 and reach the page as bytes, as through
    // the desktop shell's bridge.
    invoke: (cmd, args) => {
      const at = performance.timeOrigin + performance.now();
      const text = JSON.stringify(args ?? {});
      window.__invokeLog.push({ cmd, at, bytes: text.length });
      return window
        .__selvrasTestInvoke(cmd, text)
        .then((answer) => JSON.parse(answer))
        .then((value) => (cmd === 'plugin:fs|read_file' ? Uint8Array.from(atob(value), (c) => c.charCodeAt(0)) : value));
    },
    listen: (event, callback) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return () => listeners.get(event)?.delete(callback);
    },
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
  });
  window.__cspViolations = [];
  window.__invokeLog = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  window.__syncStatuses = [];
  window.addEventListener('slv-library-sync-status', (event) => window.__syncStatuses.push(event.detail));
};

export async function openApp(browser, host, { theme = 'light' } = {}) {
  const server = http.createServer(async (request, response) => {
    try {
      const served = await host.asset(new URL(request.url, 'http://x').pathname);
      const headers = { 'content-type': served.contentType, 'cache-control': 'no-store' };
      if (served.csp) headers['content-security-policy'] = served.csp;
      response.writeHead(200, headers);
      response.end(Buffer.from(served.body, 'base64'));
    } catch (error) {
      response.writeHead(500);
      response.end(String(error));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const context = await browser.newContext({ viewport: { width: 1512, height: 945 } });
  const page = await context.newPage();
  const violations = [];
  page.on('console', (message) => {
    if (/Content Security Policy|Refused to/.test(message.text())) violations.push(message.text());
  });
  page.on('pageerror', (error) => violations.push(`page error: ${error.message}`));
  await context.addInitScript(SHIM);
  await context.addInitScript((value) => localStorage.getItem('slv-theme') ?? localStorage.setItem('slv-theme', value), theme);
  // Native events reach the page in order, in batches, one evaluation in
  // flight at a time: a download reports every 16 KiB, and one evaluation per
  // event would queue thousands ahead of the test's own queries of the page.
  // A command's answer waits for the events sent before it (as in the
  // desktop shell, where both go through one queue): the library scan's
  // batches must all have arrived when its command answers.
  let batch = [];
  let sending = false;
  let queued = 0;
  let delivered = 0;
  const waiters = [];
  const deliver = async () => {
    sending = true;
    while (batch.length > 0) {
      const events = batch;
      batch = [];
      await page
        .evaluate((list) => {
          for (const [name, value] of list) window.__selvrasTestEmit?.(name, value);
        }, events)
        .catch(() => undefined);
      delivered += events.length;
      while (waiters.length > 0 && waiters[0].upTo <= delivered) waiters.shift().resolve();
    }
    sending = false;
  };
  const forward = (event, payload) => {
    batch.push([event, JSON.stringify(payload ?? null)]);
    queued += 1;
    if (!sending) void deliver();
  };
  const caughtUp = () => (delivered >= queued ? Promise.resolve() : new Promise((resolve) => waiters.push({ upTo: queued, resolve })));
  await context.exposeBinding('__selvrasTestInvoke', async (_source, cmd, argsText) => {
    try {
      return JSON.stringify((await host.invoke(cmd, undefined, argsText)) ?? null);
    } finally {
      await caughtUp();
    }
  });
  host.events.on('event', forward);
  await page.goto(`${origin}/`);
  return {
    page,
    context,
    origin,
    async violations() {
      const inPage = await page.evaluate(() => window.__cspViolations ?? []).catch(() => []);
      return [...violations, ...inPage];
    },
    async screenshot(name) {
      fs.mkdirSync(artifactsDir, { recursive: true });
      await page.screenshot({ path: path.join(artifactsDir, `${name}.png`) });
    },
    async close() {
      host.events.off('event', forward);
      await context.close();
      server.close();
    },
  };
}

export async function waitFor(check, { timeout = 60_000, interval = 250, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}
