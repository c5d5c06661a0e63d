// What the page scenarios and the flows share: a community of accounts made
// through the backend's own interface, signing in through the sign-in page,
// moving between pages, seeding catalogs, authorising and syncing folders,
// and screenshots in both themes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

import { backendUrl, openApp, publishableKey, rest, signIn, startHost, tempDir, waitFor } from './harness.mjs';

export const PASSWORD = 'una frase de paso larga 2024';

// A signed-in account seen from the test: the backend's interface with its
// token, and its profile photos in storage.
export async function accountFor(email, password = PASSWORD) {
  const account = await signIn(email, password);
  const { token } = account;
  return {
    ...account,
    async upload(object, bytes, contentType) {
      const response = await fetch(`${backendUrl}/storage/v1/object/profile-photos/${object}`, {
        method: 'POST',
        headers: { apikey: publishableKey, authorization: `Bearer ${token}`, 'content-type': contentType },
        body: bytes,
      });
      if (!response.ok) throw new Error(`upload: ${response.status} ${await response.text()}`);
    },
    // A signed storage address for one of the account's objects.
    async sign(object, seconds) {
      const { signedURL } = await rest(`/storage/v1/object/sign/profile-photos/${object}`, {
        token,
        method: 'POST',
        body: { expiresIn: seconds },
      });
      return `${backendUrl}/storage/v1${signedURL}`;
    },
  };
}

// The protected owner and the DJs the scenarios need, approved by the owner.
export async function community(backend) {
  await backend.createOwner({ email: 'owner@selvras.test', password: 'owner-password-1', name: 'Selvras' });
  const owner = await accountFor('owner@selvras.test', 'owner-password-1');
  const service = (pathname, options = {}) => rest(pathname, { ...options, key: backend.serviceRoleKey, token: backend.serviceRoleKey });
  return {
    owner,
    service,
    // Requests access as the sign-up page does; approves it unless pending.
    async addDj({ name, email, role = 'dj', status = 'active', city = null }) {
      await rest('/auth/v1/signup', { method: 'POST', body: { email, password: PASSWORD, data: { artist_name: name } } });
      const profile = (await owner.rpc('admin_list_profiles')).find((row) => row.email === email);
      if (status !== 'pending') {
        await owner.rpc('review_profile', { target_user: profile.id, new_status: status, new_role: role, note: 'e2e' });
      }
      const account = status === 'active' ? await accountFor(email) : { email, userId: profile.id };
      if (city && status === 'active') await account.rpc('update_my_profile', { new_artist_name: name, new_photo_url: null, new_bio: null, new_city: city, new_country: null, new_professional_link: null });
      return account;
    },
  };
}

// Signs an account in through the sign-in page the app shows, up to the shell.
export async function signInOnPage(page, email, password = PASSWORD) {
  await page.getByLabel('Correo').fill(email);
  await page.getByLabel('Contraseña').fill(password);
  await page.getByRole('button', { name: 'Entrar', exact: true }).click();
  await page.locator('main.app-shell').waitFor({ timeout: 30_000 });
}

// Opens the application for an account through the sign-in page; `host`
// says where its computer is (startHost's options).
export async function openAs(browser, account, cleanups, { theme = 'light', password = PASSWORD, host: where = {} } = {}) {
  const host = await startHost(account.email.split('@')[0], where);
  cleanups.push(() => host.stop());
  const app = await openApp(browser, host, { theme });
  cleanups.push(() => app.close());
  await signInOnPage(app.page, account.email, password);
  return Object.assign(app, { host, account });
}

export async function goTo(page, label) {
  await page.locator('.nav button', { hasText: label }).click();
  await page.locator('.topbar strong', { hasText: label }).waitFor();
}

// One screenshot of the page in the theme it shows and one in the other.
export async function shootBothThemes(app, name, { scrollTo } = {}) {
  const { page } = app;
  const first = await page.evaluate(() => document.documentElement.dataset.theme);
  const other = first === 'dark' ? 'light' : 'dark';
  await page.evaluate((selector) => {
    const workspace = document.querySelector('.workspace');
    if (!selector) workspace?.scrollTo({ top: 0 });
    else {
      // The part below the sticky top bar.
      document.querySelector(selector)?.scrollIntoView({ block: 'start' });
      workspace?.scrollBy({ top: -(document.querySelector('.topbar')?.getBoundingClientRect().bottom ?? 0) - 16 });
    }
  }, scrollTo ?? null);
  await page.waitForTimeout(250);
  await app.screenshot(`${name}-${first}`);
  await page.locator('.theme-toggle').click();
  await page.waitForFunction((theme) => document.documentElement.dataset.theme === theme, other);
  await page.waitForTimeout(250);
  await app.screenshot(`${name}-${other}`);
  await page.locator('.theme-toggle').click();
  await page.waitForFunction((theme) => document.documentElement.dataset.theme === theme, first);
}

// A folder row of the account and a catalog published into it; answers the
// folder and the published rows.
export async function publishCatalog(account, { path, name, files }) {
  const [folder] = await account.upsert(
    'music_folders',
    { owner_id: account.userId, local_path: path, display_name: name, authorization_confirmed_at: new Date().toISOString(), enabled: true },
    'owner_id,local_path',
  );
  const rows = [];
  for (let at = 0; at < files.length; at += 1000) {
    const items = files.slice(at, at + 1000).map((file) => {
      const slash = file.path.lastIndexOf('/');
      const fileName = file.path.slice(slash + 1);
      return {
        folder_id: folder.id,
        catalog_visible: true,
        source_relative_path: file.path,
        shared_subpath: slash < 0 ? '' : file.path.slice(0, slash),
        local_modified_at_ms: 1_700_000_000_000 + at,
        file_name: fileName,
        genre: file.genre ?? null,
        audio_format: fileName.split('.').pop().toUpperCase(),
        bytes: file.bytes ?? 4_000_000,
      };
    });
    rows.push(...(await account.rpc('publish_inventory_batch', { items, p_revision: Date.now() })));
  }
  return { folder, rows };
}

// Keeps an account online for the presence window (the pages test it).
export const heartbeat = (account) => account.rpc('heartbeat_dj_presence', { p_endpoint_id: `e2e-${account.userId}` });

export function fixtureFolder(cleanups, files) {
  const folder = tempDir('fixture');
  for (const [name, bytes] of Object.entries(files)) {
    fs.mkdirSync(`${folder}/${name}`.replace(/\/[^/]*$/, ''), { recursive: true });
    fs.writeFileSync(`${folder}/${name}`, bytes);
  }
  cleanups.push(async () => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// Answers the page's next confirmation or prompt; the text of a prompt, or
// null to cancel it.
export function answerDialogs(page, answers) {
  const seen = [];
  const handler = async (dialog) => {
    seen.push({ type: dialog.type(), message: dialog.message() });
    const answer = answers.length > 0 ? answers.shift() : true;
    if (answer === null || answer === false) await dialog.dismiss();
    else if (dialog.type() === 'prompt') await dialog.accept(answer === true ? '' : answer);
    else await dialog.accept();
  };
  // A scenario that failed midway leaves no answers behind for the next.
  if (page.answeringDialogs) page.off('dialog', page.answeringDialogs);
  page.answeringDialogs = handler;
  page.on('dialog', handler);
  return { seen, stop: () => page.off('dialog', handler) };
}

// Waits until the notice says the text (a download through the test host
// can take a while on a loaded machine).
export async function expectNotice(page, selector, text) {
  let last = null;
  try {
    await waitFor(
      async () => {
        last = ((await page.locator(selector).first().textContent({ timeout: 1000 }).catch(() => null)) ?? '').trim();
        return last === text;
      },
      { timeout: 30_000, what: `the notice "${text}"` },
    );
  } catch (error) {
    throw new Error(`${error.message}; the notice said "${last}"`);
  }
}

export async function expectNoViolations(...apps) {
  for (const app of apps) assert.deepEqual(await app.violations(), []);
}

// BLAKE3 by Debian's b3sum, as a hex text.
export const blake3Of = (file) => execFileSync('b3sum', ['--no-names', file], { encoding: 'utf8' }).trim();

// What the folder pages do when the member authorises a folder: the dialog's
// pick, the folder row, and a sync request.
export async function authoriseFolder(dj, folder, displayName) {
  dj.host.nextPicks.push(folder);
  const picked = await dj.host.invoke('plugin:dialog|open', { options: { directory: true } });
  const rows = await dj.account.upsert(
    'music_folders',
    {
      owner_id: dj.account.userId,
      local_path: picked,
      display_name: displayName,
      authorization_confirmed_at: new Date().toISOString(),
      enabled: true,
    },
    'owner_id,local_path',
  );
  return rows[0];
}

export async function syncNow(page, detail) {
  const before = await page.evaluate(() => window.__syncStatuses.length);
  await page.evaluate((value) => window.dispatchEvent(new CustomEvent('slv-library-sync-now', { detail: value })), detail);
  return await waitFor(
    async () => {
      const statuses = await page.evaluate(() => window.__syncStatuses);
      return statuses.slice(before).find((status) => status.phase === 'ready' || status.phase === 'error');
    },
    { timeout: 180_000, what: 'the end of a sync pass' },
  );
}

// Waits until the account's transfer of a track has `status`; answers its
// row. A time-out says where the row was.
export async function transferReaches(account, trackId, status, { timeout = 120_000 } = {}) {
  let row;
  try {
    return await waitFor(
      async () => {
        [row] = await account.select('transfers', `select=id,status,received_bytes,retry_count,error_message&track_id=eq.${trackId}`);
        return row?.status === status && row;
      },
      { timeout, what: `the transfer ${status}` },
    );
  } catch (error) {
    throw new Error(`${error.message}; its row: ${JSON.stringify(row)}`);
  }
}
