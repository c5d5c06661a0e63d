// The member's main roads in the real browser against the local backend:
// request access, approval, the shell; a library of 1,001 files published,
// mirrored and enriched, then kept in step; a track requested from another
// DJ, offered by that DJ's computer and downloaded; a forgotten password
// replaced through the recovery mail's link.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  artifactsDir,
  backendUrl,
  launchBrowser,
  openApp,
  publishableKey,
  rest,
  signIn,
  startBackend,
  startHost,
  tempDir,
  waitFor,
} from './harness.mjs';
import { mp3WithTags } from './native-fakes.mjs';
import { PASSWORD, authoriseFolder, blake3Of, syncNow, transferReaches } from './pages-support.mjs';

const sha256Of = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');
// Hex to the lower-case RFC 4648 base32 the transfer service names files by.
function toBase32(hex) {
  const alphabet = 'abcdefghijklmnopqrstuvwxyz234567';
  let bits = '';
  for (const byte of Buffer.from(hex, 'hex')) bits += byte.toString(2).padStart(8, '0');
  let out = '';
  for (let i = 0; i < bits.length; i += 5) out += alphabet[parseInt(bits.slice(i, i + 5).padEnd(5, '0'), 2)];
  return out;
}

let backend;
let browser;
let owner;
const cleanups = [];

before(async () => {
  backend = await startBackend();
  owner = await backend.createOwner({ email: 'owner@selvras.test', password: 'owner-password-1', name: 'Selvras' });
  browser = await launchBrowser();
});

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => undefined);
  await browser?.close();
  await backend?.stop();
});

async function approve(email) {
  const profile = await waitFor(
    async () => (await owner.rpc('admin_list_profiles')).find((row) => row.email === email),
    { what: `the profile of ${email}` },
  );
  await owner.rpc('review_profile', { target_user: profile.id, new_status: 'active', new_role: 'dj', note: '' });
  return profile.id;
}

// Opens the app for a new DJ, requests access through the sign-in page and
// waits for the approval screen.
async function registerThroughThePage(name, email, { theme = 'light' } = {}) {
  const host = await startHost(name);
  cleanups.push(() => host.stop());
  const app = await openApp(browser, host, { theme });
  cleanups.push(() => app.close());
  const { page } = app;
  await page.getByRole('button', { name: 'Crear cuenta' }).click();
  await page.getByLabel('Correo').fill(email);
  await page.getByLabel('Contraseña').fill(PASSWORD);
  await page.getByLabel('Nombre de DJ').fill(name);
  await page.getByRole('button', { name: 'Crear cuenta y entrar' }).click();
  await page.getByRole('heading', { name: 'Preparando tu cuenta' }).waitFor({ timeout: 30_000 });
  return { host, app, page };
}

const ownTracks = (account, columns = 'id,title,available,source_relative_path') =>
  account.select('tracks', `select=${columns}&owner_id=eq.${account.userId}&limit=5000`);

function libraryFolder(count) {
  const folder = tempDir('library');
  for (let i = 0; i < count; i += 1) {
    const sub = `${folder}/${i % 2 ? 'Salsa' : 'Afro House'}/Set ${Math.floor(i / 100)}`;
    fs.mkdirSync(sub, { recursive: true });
    fs.writeFileSync(`${sub}/track ${String(i).padStart(4, '0')}.mp3`, mp3WithTags({ title: `Title ${i}`, artist: 'DJ Prueba' }));
  }
  cleanups.push(async () => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

describe('a new DJ', { concurrency: false }, () => {
  let dj;

  it('requests access, waits for approval and reaches the shell', async () => {
    const email = 'sol@selvras.test';
    dj = await registerThroughThePage('DJ Sol', email);
    await dj.app.screenshot('account-pending-light');
    await approve(email);
    await dj.page.locator('main.app-shell').waitFor({ timeout: 30_000 });
    await dj.page.locator('.sidebar-user').getByText('DJ Sol').waitFor();
    assert.equal(await dj.page.locator('.nav button').count(), 7, 'a DJ sees no Admin entry');
    dj.account = await signIn(email, PASSWORD);
    assert.deepEqual(await dj.app.violations(), []);
  });

  it('keeps the DJ present through the native service and adopts the tokens it renews', async () => {
    // The shell configured the real presence service, which reaches the backend.
    const configured = () => dj.host.calls.filter((call) => call.cmd === 'configure_background_presence');
    await waitFor(() => configured().length > 0, { what: 'the presence configuration' });
    const { refreshToken, sessionId } = configured().at(-1).args;
    await waitFor(async () => (await dj.host.invoke('get_background_service_status')).connected, {
      what: 'the native presence connected',
    });

    // The native side renews the session while the window is hidden: the
    // refresh token it held is spent, and the page hears of the new pair.
    const response = await fetch(`${backendUrl}/auth/v1/token?grant_type=refresh_token`, {
      method: 'POST',
      headers: { apikey: publishableKey, 'content-type': 'application/json' },
      body: JSON.stringify({ refresh_token: refreshToken }),
    });
    assert.equal(response.status, 200);
    const renewed = await response.json();
    dj.host.events.emit('event', 'slv-background-session-refreshed', {
      accessToken: renewed.access_token,
      refreshToken: renewed.refresh_token,
    });
    // The next cycle hands the renewed pair back, under the same session id,
    // and the page stays signed in.
    await dj.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitFor(() => configured().some((call) => call.args.refreshToken === renewed.refresh_token), {
      what: 'a configuration with the renewed tokens',
    });
    assert.ok(configured().every((call) => call.args.sessionId === sessionId));
    await dj.page.waitForTimeout(1000);
    await dj.page.locator('main.app-shell').waitFor({ timeout: 5000 });
  });

  it('authorises 1,001 files: all published, in the manifest and the catalog, enriched; a second pass publishes nothing', async () => {
    const folder = libraryFolder(1001);
    await authoriseFolder(dj, folder, 'Música');
    const count = await dj.host.invoke('p2p_count_media_files', { root: folder });
    assert.equal(count, 1001);
    const first = await syncNow(dj.page);
    assert.equal(first.phase, 'ready', JSON.stringify(first));
    assert.equal(first.changed, 1001);

    const tracks = await ownTracks(dj.account);
    assert.equal(tracks.length, 1001);
    const manifest = await dj.host.invoke('p2p_load_library_manifest', { userId: dj.account.userId });
    assert.equal(manifest.length, 1001);
    assert.ok(manifest.every((entry) => entry.available && entry.scannerVersion === 6));
    const catalogued = dj.host.calls
      .filter((call) => call.cmd === 'p2p_store_local_catalog')
      .reduce((sum, call) => sum + call.args.entries.length, 0);
    assert.equal(catalogued, 1001);

    await waitFor(async () => (await ownTracks(dj.account)).every((track) => /^Title \d+$/.test(track.title ?? '')), {
      timeout: 120_000,
      what: 'enrichment of every title',
    });

    const second = await syncNow(dj.page);
    assert.equal(second.phase, 'ready');
    assert.equal(second.changed, 0);
    // At 1512 px the rail is hidden; its status line still follows the sync.
    assert.equal(await dj.page.locator('.library-status').textContent(), 'Carpetas al día');
    await dj.app.screenshot('shell-light');

    const removed = fs.readdirSync(`${folder}/Salsa/Set 0`).slice(0, 10);
    for (const name of removed) fs.rmSync(`${folder}/Salsa/Set 0/${name}`);
    const third = await syncNow(dj.page);
    assert.equal(third.phase, 'ready');
    const unavailable = (await ownTracks(dj.account)).filter((track) => !track.available);
    assert.deepEqual(unavailable.map((track) => track.source_relative_path).sort(), removed.map((name) => `Salsa/Set 0/${name}`).sort());

    await dj.page.getByRole('button', { name: 'Activar modo oscuro' }).click();
    await dj.page.waitForTimeout(300);
    await dj.app.screenshot('shell-dark');
    assert.deepEqual(await dj.app.violations(), []);
  });
});

describe('two DJs', { concurrency: false }, () => {
  let sender;
  let receiver;
  let folder;
  let downloads;
  let tracks;

  // A track of the sender's, as a file in its folder, published.
  async function publishTrack(name, content) {
    fs.writeFileSync(path.join(folder, name), content);
    await syncNow(sender.page);
    return await waitFor(
      async () => (await ownTracks(sender.account, 'id,file_name')).find((row) => row.file_name === name),
      { what: `${name} published` },
    );
  }

  async function requestTrack(track) {
    const answer = await receiver.account.rpc('enqueue_transfer', { p_track_id: track.id, p_sender_id: sender.account.userId });
    return [].concat(answer)[0];
  }

  const transferRow = async (id) =>
    (await receiver.account.select('transfers', `select=id,status,received_bytes,retry_count,error_message&id=eq.${id}`))[0];

  // The receiver's progress events of one transfer, as the native side sent
  // them; `onEvent` sees each as it comes.
  function progressOf(transferId, onEvent = () => undefined) {
    const seen = [];
    const record = (event, payload) => {
      if (event !== 'slv-transfer-progress' || payload?.transferId !== transferId) return;
      seen.push(payload);
      onEvent(payload);
    };
    receiver.host.events.on('event', record);
    cleanups.push(async () => receiver.host.events.off('event', record));
    return seen;
  }

  it('one requests a track, the other computer offers it, the download completes and the badge counts one', async () => {
    sender = await registerThroughThePage('DJ Luna', 'luna@selvras.test', { theme: 'dark' });
    await sender.app.screenshot('account-pending-dark');
    receiver = await registerThroughThePage('DJ Mar', 'mar@selvras.test');
    await approve('luna@selvras.test');
    await approve('mar@selvras.test');
    sender.account = await signIn('luna@selvras.test', PASSWORD);
    receiver.account = await signIn('mar@selvras.test', PASSWORD);
    await sender.page.locator('main.app-shell').waitFor({ timeout: 30_000 });
    await receiver.page.locator('main.app-shell').waitFor({ timeout: 30_000 });

    folder = libraryFolder(3);
    await authoriseFolder(sender, folder, 'Música');
    // The sync worker may publish the new folder on its own before the
    // requested pass starts; either way the three tracks end up published.
    await syncNow(sender.page);
    tracks = await waitFor(
      async () => {
        const published = await ownTracks(sender.account, 'id,file_name');
        return published.length === 3 && published;
      },
      { what: 'the three published tracks' },
    );
    const [track] = tracks;

    downloads = tempDir('downloads');
    cleanups.push(async () => fs.rmSync(downloads, { recursive: true, force: true }));
    await receiver.page.evaluate(([key, path]) => localStorage.setItem(key, path), [`slv-download-root:${receiver.account.userId}`, downloads]);
    receiver.host.nextPicks.push(downloads);
    await receiver.host.invoke('plugin:dialog|open', { options: { directory: true } });
    await receiver.account.rpc('enqueue_transfer', { p_track_id: track.id, p_sender_id: sender.account.userId });

    const completed = await waitFor(
      async () => {
        const rows = await receiver.account.select('transfers', `select=id,status,received_bytes&receiver_id=eq.${receiver.account.userId}`);
        return rows.find((row) => row.status === 'completed');
      },
      { timeout: 120_000, what: 'the completed transfer' },
    );
    assert.ok(completed.received_bytes > 0);
    // The file in the download folder is the sender's, by both hashes.
    const received = fs.readdirSync(downloads).filter((name) => name.endsWith(track.file_name));
    assert.equal(received.length, 1);
    const original = fs
      .readdirSync(folder, { recursive: true })
      .map((name) => path.join(folder, name))
      .find((file) => path.basename(file) === track.file_name);
    const copy = path.join(downloads, received[0]);
    assert.equal(sha256Of(copy), sha256Of(original));
    assert.equal(blake3Of(copy), blake3Of(original));
    assert.ok(received[0].startsWith(`${toBase32(blake3Of(original)).slice(0, 12)}-`), received[0]);
    await waitFor(() => receiver.host.calls.some((call) => call.cmd === 'set_transfer_badge' && call.args.count === 1), {
      timeout: 60_000,
      what: 'the badge counting one',
    });
    const badges = receiver.host.calls.filter((call) => call.cmd === 'set_transfer_badge').map((call) => call.args.count);
    assert.equal(Math.max(...badges), 1);
    await sender.app.screenshot('shell-sender-dark');
    for (const [dj, name] of [[receiver, 'transfers-receiver'], [sender, 'transfers-sender']]) {
      await dj.page.locator('.nav button', { hasText: 'Transfers' }).click();
      await dj.page.locator('.topbar strong', { hasText: 'Transfers' }).waitFor();
      if (dj === sender) await dj.page.getByRole('button', { name: /Uploads/ }).click();
      else await dj.page.locator('.transfer-table-row', { hasText: 'completed' }).waitFor();
      await dj.page.waitForTimeout(250);
      await dj.app.screenshot(name);
    }
    assert.deepEqual(await sender.app.violations(), []);
    assert.deepEqual(await receiver.app.violations(), []);
  });

  it('the receiver finds another of the sender\'s tracks on the search page and fetches it from there', async () => {
    const track = tracks[1];
    const { page } = receiver;
    await page.locator('.nav button', { hasText: 'Search' }).click();
    await page.locator('.topbar strong', { hasText: 'Search' }).waitFor();
    await page.getByLabel('Buscar').fill(track.file_name.replace(/\.mp3$/, ''));
    await page.getByLabel('Buscar').press('Enter');
    const result = page.locator('.result-row', { hasText: 'DJ Luna' }).filter({ has: page.locator('button', { hasText: 'DOWNLOAD' }) });
    await result.first().waitFor({ timeout: 30_000 });
    await receiver.app.screenshot('search-receiver');
    await result.first().locator('button', { hasText: 'DOWNLOAD' }).click();
    // The shell shows the transfer page; the sender's computer prepares the
    // file and the download runs to the end.
    await page.locator('.topbar strong', { hasText: 'Transfers' }).waitFor();
    await transferReaches(receiver.account, track.id, 'completed');
    const copy = fs.readdirSync(downloads).find((name) => name.endsWith(`-${track.file_name}`));
    assert.ok(copy, fs.readdirSync(downloads).join(', '));
    const original = fs
      .readdirSync(folder, { recursive: true })
      .map((name) => path.join(folder, name))
      .find((file) => path.basename(file) === track.file_name);
    assert.equal(blake3Of(path.join(downloads, copy)), blake3Of(original));
    await page.locator('.transfer-table-row', { hasText: track.file_name }).locator('.transfer-status', { hasText: 'completed' }).waitFor();
    await receiver.app.screenshot('transfers-receiver-from-search');
  });

  it('the receiver cancels a long download on its transfer page: the row is cancelled, nothing is left behind', async () => {
    // A long track: random audio after the tags, so that it takes a while.
    const track = await publishTrack('Largo.mp3', Buffer.concat([mp3WithTags({ title: 'Largo', artist: 'DJ Luna' }), randomBytes(256 << 20)]));
    const before = fs.readdirSync(downloads);
    await requestTrack(track);

    const { page } = receiver;
    const row = page.locator('.transfer-table-row', { hasText: 'Largo' });
    await row.locator('.transfer-progress').filter({ hasNotText: /^0%/ }).waitFor({ timeout: 120_000 });
    // The sender's computer pauses, so the download is surely still running
    // when the member cancels it (loopback would finish it first).
    const { pid } = sender.host;
    process.kill(pid, 'SIGSTOP');
    const resume = () => process.kill(pid, 'SIGCONT');
    cleanups.push(async () => resume());
    await row.getByRole('button', { name: 'Cancelar' }).click();
    await transferReaches(receiver.account, track.id, 'cancelled', { timeout: 60_000 });
    await page.getByRole('button', { name: 'Cancelados' }).click();
    await row.locator('.transfer-status', { hasText: 'cancelled' }).waitFor();
    await receiver.app.screenshot('transfers-receiver-cancelled');
    resume();
    assert.ok(receiver.host.calls.some((call) => call.cmd === 'p2p_cancel_download'));
    // Neither the file nor a staging file of it stayed.
    await waitFor(() => fs.readdirSync(downloads).length === before.length, { what: 'an empty download folder' });
    assert.deepEqual(fs.readdirSync(downloads), before);
  });

  it('the sender\'s computer is switched off mid-transfer and on again: the download resumes where it was and completes', async () => {
    const size = 64 << 20;
    const track = await publishTrack('Reanudar.mp3', Buffer.concat([mp3WithTags({ title: 'Reanudar', artist: 'DJ Luna' }), randomBytes(size)]));
    const row = await requestTrack(track);
    // The sender's computer goes off at once when a quarter has arrived.
    let killed = false;
    const progress = progressOf(row.id, (event) => {
      if (!killed && event.phase === 'downloading' && event.receivedBytes >= size / 4) {
        killed = true;
        process.kill(sender.host.pid, 'SIGKILL');
      }
    });
    await waitFor(() => killed, { timeout: 120_000, interval: 50, what: 'a quarter of the file received' });
    const home = sender.host.home;
    await sender.host.kill();
    await sender.app.close();
    await new Promise((resolve) => setTimeout(resolve, 500));
    const had = Math.max(...progress.map((event) => event.receivedBytes));
    const before = progress.length;

    // Started again on the same data folder, and signed in again.
    const host = await startHost('DJ Luna', { home });
    cleanups.push(() => host.stop());
    const app = await openApp(browser, host, { theme: 'dark' });
    cleanups.push(() => app.close());
    await app.page.getByLabel('Correo').fill('luna@selvras.test');
    await app.page.getByLabel('Contraseña').fill(PASSWORD);
    await app.page.getByRole('button', { name: 'Entrar', exact: true }).click();
    await app.page.locator('main.app-shell').waitFor({ timeout: 30_000 });
    sender = { ...sender, host, app, page: app.page };

    await waitFor(async () => (await transferRow(row.id))?.status === 'completed', {
      timeout: 240_000,
      what: 'the resumed transfer completed',
    });
    const copy = fs.readdirSync(downloads).find((name) => name.endsWith('-Reanudar.mp3'));
    assert.equal(blake3Of(path.join(downloads, copy)), blake3Of(path.join(folder, 'Reanudar.mp3')));
    // Only the rest travelled again: a download reports every 16 KiB it
    // receives, and after the restart it reported far fewer than the whole
    // file's, starting beyond what had arrived before.
    const after = progress.slice(before).filter((event) => event.phase === 'downloading');
    const firstReceived = after.find((event) => event.receivedBytes > 0);
    assert.ok(firstReceived && firstReceived.receivedBytes >= had, JSON.stringify({ had, firstReceived }));
    assert.ok(after.length * 16384 < size - had / 2, JSON.stringify({ had, events: after.length }));
    await receiver.page.getByRole('button', { name: 'Completados' }).click();
    await receiver.page.locator('.transfer-table-row', { hasText: 'Reanudar' }).waitFor();
    await receiver.app.screenshot('transfers-receiver-resumed');
  });

  it('a byte of the shared file damaged on the sender\'s disk never reaches the receiver: each attempt fails with its reason on the row', async () => {
    const name = 'Dañado.mp3';
    const track = await publishTrack(name, Buffer.concat([mp3WithTags({ title: 'Dañado', artist: 'DJ Luna' }), randomBytes(4 << 20)]));
    const file = path.join(folder, name);
    // The sender's computer offers the file, as it does for a request ...
    const shared = await sender.host.invoke('p2p_share_file', { path: file });
    const { endpointId } = await sender.host.invoke('p2p_start');
    await sender.account.rpc('publish_file_offer', {
      target_track: track.id,
      p_endpoint_id: endpointId,
      p_p2p_ticket: shared.ticket,
      p_blake3: shared.blake3,
    });
    // ... and then one byte in the middle goes bad on its disk: same size,
    // same file, same modification time, so the node still serves it.
    const times = path.join(tempDir('times'), 'reference');
    execFileSync('touch', ['-r', file, times]);
    const fd = fs.openSync(file, 'r+');
    const byte = Buffer.alloc(1);
    fs.readSync(fd, byte, 0, 1, 2 << 20);
    byte[0] ^= 0x5a;
    fs.writeSync(fd, byte, 0, 1, 2 << 20);
    fs.closeSync(fd);
    execFileSync('touch', ['-r', times, file]);

    // Each attempt fails and leaves its reason on the row until the sender's
    // computer offers the file again.
    const row = await requestTrack(track);
    const reasons = new Set();
    await waitFor(
      async () => {
        const now = await transferRow(row.id);
        // The download's own failure, not a sender found offline.
        if (now?.error_message && !/^(DJ emisor desconectado|El DJ emisor)/.test(now.error_message)) reasons.add(now.error_message);
        return now?.retry_count >= 1 && reasons.size > 0;
      },
      { timeout: 120_000, interval: 100, what: 'a failed attempt and its reason' },
    );
    assert.notEqual((await transferRow(row.id)).status, 'completed');
    // Nothing of the damaged file reached the download folder.
    assert.deepEqual(fs.readdirSync(downloads).filter((entry) => entry.includes('Dañado')), []);
    const { page } = receiver;
    await page.getByRole('button', { name: 'Todos' }).click();
    await page.locator('.transfer-table-row', { hasText: 'Dañado' }).waitFor();
    // The page has no place for the reason: it shows the last live phase.
    await receiver.app.screenshot('transfers-receiver-damaged');
  });
});

describe('a DJ who forgot the password', { concurrency: false }, () => {
  it('asks for a link on the sign-in page; the link opens a page that sets a new password, which then signs in', async () => {
    const email = 'brisa@selvras.test';
    await rest('/auth/v1/signup', { method: 'POST', body: { email, password: PASSWORD, data: { artist_name: 'DJ Brisa' } } });
    await approve(email);
    const host = await startHost('brisa');
    cleanups.push(() => host.stop());
    const app = await openApp(browser, host);
    cleanups.push(() => app.close());
    const { page } = app;
    await page.getByRole('button', { name: 'Olvidé mi contraseña' }).click();
    await page.getByLabel('Correo').fill(email);
    await page.getByRole('button', { name: 'Enviar enlace' }).click();
    await page.getByText('Se enviaron instrucciones de recuperación a tu correo.').waitFor();

    // The local backend's mails land in its outbox; the member opens the
    // link in a browser.
    const mail = JSON.parse(fs.readFileSync(path.join(backend.dir, 'outbox.log'), 'utf8').trim().split('\n').pop());
    assert.equal(mail.to, email);
    const link = /(http:\/\/\S+)$/.exec(mail.body)[1];
    const tab = await browser.newPage({ viewport: { width: 900, height: 640 } });
    try {
      await tab.goto(link);
      const newPassword = 'otra frase de paso 2025';
      await tab.getByLabel('Contraseña nueva').fill(newPassword);
      await tab.getByLabel('Repite la contraseña').fill(newPassword);
      await tab.screenshot({ path: path.join(artifactsDir, 'recovery-page.png') });
      await tab.getByRole('button', { name: 'Guardar contraseña' }).click();
      await tab.getByRole('heading', { name: 'Contraseña actualizada' }).waitFor();
      await tab.screenshot({ path: path.join(artifactsDir, 'recovery-page-done.png') });

      await page.getByRole('button', { name: 'Volver' }).click();
      await page.getByLabel('Correo').fill(email);
      await page.getByLabel('Contraseña').fill(newPassword);
      await page.getByRole('button', { name: 'Entrar', exact: true }).click();
      await page.locator('main.app-shell').waitFor({ timeout: 30_000 });
      assert.deepEqual(await app.violations(), []);
    } finally {
      await tab.close();
    }
  });
});
