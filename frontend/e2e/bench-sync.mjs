// The library sync benchmark's browser half: one DJ signs in, a folder of N
// generated files is authorised, and one sync pass (scan, publish, manifest,
// catalog) is timed; beside it, a plain psql COPY of the same rows into a
// copy of the tracks table. Prints one JSON line. Runs inside a network
// namespace of its own, like the browser tests (frontend_bench starts it).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { launchBrowser, openApp, startBackend, startHost, tempDir, waitFor } from './harness.mjs';
import { mp3WithTags } from './native-fakes.mjs';

const files = Number(process.env.SELVRAS_BENCH_FILES || 10000);
const backend = await startBackend();
const host = await startHost('bench');
const browser = await launchBrowser();
const folder = tempDir('bench-library');
try {
  const owner = await backend.createOwner({ email: 'bench@selvras.test', password: 'bench pass phrase', name: 'DJ Bench' });
  const app = await openApp(browser, host);
  const { page } = app;
  await page.getByLabel('Correo').fill('bench@selvras.test');
  await page.getByLabel('Contraseña').fill('bench pass phrase');
  await page.getByRole('button', { name: 'Entrar' }).click();
  await page.locator('main.app-shell').waitFor({ timeout: 60_000 });
  // The first pass at mount (no folders yet) is done before the timed one.
  await waitFor(() => page.evaluate(() => window.__syncStatuses.some((s) => s.phase === 'ready')), { what: 'the first pass' });

  const relative = [];
  for (let i = 0; i < files; i += 1) {
    const sub = `Set ${Math.floor(i / 250)}`;
    fs.mkdirSync(`${folder}/${sub}`, { recursive: true });
    const name = `${sub}/track ${String(i).padStart(5, '0')}.mp3`;
    fs.writeFileSync(`${folder}/${name}`, mp3WithTags({ title: `Title ${i}`, artist: 'DJ Bench' }));
    relative.push(name);
  }
  host.nextPicks.push(folder);
  const picked = await host.invoke('plugin:dialog|open', { options: { directory: true } });
  const [row] = await owner.upsert(
    'music_folders',
    { owner_id: owner.userId, local_path: picked, display_name: 'Bench', authorization_confirmed_at: new Date().toISOString(), enabled: true },
    'owner_id,local_path',
  );

  // COPY of the same rows into a copy of the tracks table (its indexes and
  // constraints, not its foreign keys), through psql on the backend's socket.
  const psql = (sql) =>
    execFileSync('psql', ['-h', path.join(backend.dir, 'pg/run'), '-p', '5432', '-U', 'postgres', '-d', 'postgres', '-v', 'ON_ERROR_STOP=1', '-qc', sql]);
  const csv = path.join(folder, 'rows.csv');
  fs.writeFileSync(
    csv,
    relative
      .map((name) => [owner.userId, row.id, name, path.dirname(name), path.basename(name), 'House', 'MP3', 500, Date.now(), 'true', 'filename', 'true'].join(','))
      .join('\n'),
  );
  psql('create table bench_copy (like public.tracks including all)');
  const copyStart = performance.now();
  psql(
    `\\copy bench_copy (owner_id, folder_id, source_relative_path, shared_subpath, file_name, genre, audio_format, bytes, local_modified_at_ms, catalog_visible, metadata_origin, available) from '${csv}' with (format csv)`,
  );
  const copyMs = performance.now() - copyStart;
  psql('drop table bench_copy');

  // Where the pass spends its time: backend requests by name, native calls.
  const requests = new Map();
  const timeline = [];
  page.on('requestfinished', (request) => {
    const name = new URL(request.url()).pathname.replace(/^\/rest\/v1\/(rpc\/)?/, '');
    const timing = request.timing();
    const spent = timing.responseEnd > 0 ? timing.responseEnd : 0;
    const entry = requests.get(name) ?? { count: 0, ms: 0 };
    entry.count += 1;
    entry.ms += spent;
    requests.set(name, entry);
    timeline.push({ name, at: timing.startTime - performance.timeOrigin, ms: spent, bytes: (request.postData() ?? '').length });
  });
  // SELVRAS_BENCH_PROFILE=1: the page's own CPU time by function (self time).
  const profiler = process.env.SELVRAS_BENCH_PROFILE ? await page.context().newCDPSession(page) : null;
  if (profiler) {
    await profiler.send('Profiler.enable');
    await profiler.send('Profiler.setSamplingInterval', { interval: 1000 });
    await profiler.send('Profiler.start');
  }
  const callsBefore = host.calls.length;
  const before = await page.evaluate(() => window.__syncStatuses.length);
  const syncStart = performance.now();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('slv-library-sync-now')));
  const status = await waitFor(
    async () => (await page.evaluate(() => window.__syncStatuses)).slice(before).find((s) => s.phase !== 'syncing'),
    { timeout: 600_000, interval: 50, what: 'the timed pass' },
  );
  const syncMs = performance.now() - syncStart;
  if (profiler) {
    const { profile } = await profiler.send('Profiler.stop');
    const self = new Map();
    const step = (profile.endTime - profile.startTime) / 1000 / Math.max(1, profile.samples.length);
    const byId = new Map(profile.nodes.map((node) => [node.id, node]));
    for (const id of profile.samples) {
      const { functionName, url, lineNumber } = byId.get(id).callFrame;
      const key = `${functionName || '(anonymous)'} ${url.split('/').pop()}:${lineNumber}`;
      self.set(key, (self.get(key) ?? 0) + step);
    }
    const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 25);
    for (const [key, ms] of top) console.error(`profile ${ms.toFixed(0).padStart(6)} ms  ${key}`);
  }
  const invokeLog = await page.evaluate(() => window.__invokeLog);
  for (const call of invokeLog) {
    const at = call.at - performance.timeOrigin - syncStart;
    if (at >= 0 && at <= syncMs) console.error(`timeline ${at.toFixed(0).padStart(6)}   page -> ${call.cmd} (${call.bytes} B)`);
  }
  // Where the pass waits: backend requests and native calls on one time line.
  const nativeTimeline = host.calls.slice(callsBefore).filter((call) => call.at !== undefined);
  for (const item of [
    ...timeline.map((r) => ({ what: `backend ${r.name} (${r.bytes} B sent)`, at: r.at - syncStart, ms: r.ms })),
    ...nativeTimeline.map((c) => ({ what: `native ${c.cmd}`, at: c.at - syncStart, ms: c.ms ?? 0 })),
  ].sort((a, b) => a.at - b.at)) {
    if (item.at >= 0 && item.at <= syncMs) console.error(`timeline ${item.at.toFixed(0).padStart(6)} +${item.ms.toFixed(0).padStart(5)} ms  ${item.what}`);
  }
  if (status.phase !== 'ready' || status.changed !== files) throw new Error(`the pass ended ${JSON.stringify(status)}`);
  const scans = host.calls.filter((call) => call.cmd === 'p2p_scan_folder_delta').length;
  const realScan = !host.calls.some((call) => call.cmd === 'p2p_scan_folder_delta' && call.viaStandIn);
  const native = {};
  for (const call of host.calls.slice(callsBefore)) {
    native[call.cmd] = native[call.cmd] ?? { count: 0, ms: 0 };
    native[call.cmd].count += 1;
    native[call.cmd].ms += Math.round(call.ms ?? 0);
  }
  const breakdown = Object.fromEntries([...requests].filter(([, v]) => v.ms > 50).map(([k, v]) => [k, { count: v.count, ms: Math.round(v.ms) }]));
  console.log(JSON.stringify({ files, syncMs, copyMs, scans, realScan, breakdown, native }));
  await app.close();
} finally {
  await browser.close();
  await host.stop();
  await backend.stop();
  fs.rmSync(folder, { recursive: true, force: true });
}
