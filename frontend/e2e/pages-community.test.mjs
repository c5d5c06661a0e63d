// The community pages in the real browser against the local backend: Rooms
// (groups, live messages, moderation, private groups), Messages (live
// conversations), Profile (fields, photo, autostart) and Admin (the five
// lists, the six actions, and refusals for anyone but owners and admins).
// One backend for the file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, it } from 'node:test';
import zlib from 'node:zlib';

import { backendUrl, launchBrowser, startBackend, waitFor } from './harness.mjs';
import {
  answerDialogs,
  community,
  expectNoViolations,
  expectNotice,
  fixtureFolder,
  goTo,
  openAs,
  publishCatalog,
  shootBothThemes,
} from './pages-support.mjs';

// Another DJ's write must reach the page through its channel well before
// the page's own timers (5 s for a room, 30 s for a conversation).
const REALTIME_LIMIT_MS = 2000;

let backend;
let browser;
let people;
let owner;
let sol;
let luna;
let cora;
let nube;
const cleanups = [];

before(async () => {
  backend = await startBackend();
  people = await community(backend);
  owner = people.owner;
  sol = await people.addDj({ name: 'DJ Sol', email: 'sol@selvras.test' });
  luna = await people.addDj({ name: 'DJ Luna', email: 'luna@selvras.test' });
  await people.addDj({ name: 'DJ Brisa', email: 'brisa@selvras.test', role: 'moderator' });
  cora = await people.addDj({ name: 'DJ Cora', email: 'cora@selvras.test', role: 'admin' });
  nube = await people.addDj({ name: 'DJ Nube', email: 'nube@selvras.test', status: 'pending' });
  browser = await launchBrowser();
  sol.app = await openAs(browser, sol, cleanups);
  owner.app = await openAs(browser, { ...owner, email: 'owner@selvras.test' }, cleanups, { theme: 'dark', password: 'owner-password-1' });
});

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => undefined);
  await browser?.close();
  await backend?.stop();
});

// Waits for a text on the page and answers how long it took from `since`.
async function arrival(page, selector, text, since) {
  await page.locator(selector, { hasText: text }).waitFor({ timeout: 10_000 });
  return Date.now() - since;
}

function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

// A small solid-colour PNG image.
function png(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))]);
}

describe('Rooms', { concurrency: false }, () => {
  it('creates a public group from a name of two characters or more; a DJ may not make private groups', async () => {
    const { page } = sol.app;
    await goTo(page, 'Rooms');
    // The backend's first public room.
    await page.locator('.room-list button.active', { hasText: '◎ Comunidad Selvras' }).waitFor();
    assert.deepEqual(await page.getByLabel('Visibilidad del grupo').locator('option').allTextContents(), ['Público · todos los DJs']);
    await page.getByLabel('Nombre del nuevo grupo').fill(' S ');
    await page.getByRole('button', { name: 'Crear grupo' }).click();
    await page.waitForTimeout(500);
    assert.equal(await page.locator('.room-list button').count(), 1);
    assert.equal(await page.locator('.notice.danger').count(), 0);
    await page.getByLabel('Nombre del nuevo grupo').fill('Salsa Room');
    await page.getByRole('button', { name: 'Crear grupo' }).click();
    await page.locator('.room-list button', { hasText: '◎ Salsa Room' }).waitFor();
    assert.equal(await page.getByLabel('Nombre del nuevo grupo').inputValue(), '');
    // The selection stays where it was.
    await page.locator('.room-list button.active', { hasText: 'Comunidad Selvras' }).waitFor();
    await page.locator('.room-list button', { hasText: '◎ Salsa Room' }).click();
    // Every approved DJ is a member of a public room.
    await waitFor(async () => (await page.locator('.member-line').count()) === 5, { what: 'the members of the public room' });
    await page.getByText('Los DJs aprobados se agregan automáticamente a esta sala pública.').waitFor();
  });

  it('shows another DJ\'s message through realtime within 2 s, sends its own and keeps a refused one in the composer', async () => {
    const { page } = sol.app;
    const [group] = await sol.select('groups', 'select=id&name=eq.Salsa%20Room');
    const since = Date.now();
    await luna.insert('messages', { group_id: group.id, sender_id: luna.userId, body: 'Hola desde Luna' });
    const took = await arrival(page, '.post', 'Hola desde Luna', since);
    assert.ok(took < REALTIME_LIMIT_MS, `the message took ${took} ms`);

    await page.getByLabel('Mensaje al grupo').fill('  Bachata esta noche  ');
    await page.getByLabel('Mensaje al grupo').press('Enter');
    await page.locator('.post', { hasText: 'Bachata esta noche' }).waitFor();
    await waitFor(async () => (await sol.select('messages', `select=body&group_id=eq.${group.id}`)).some((row) => row.body === 'Bachata esta noche'), {
      what: 'the stored message',
    });
    assert.equal(await page.getByLabel('Mensaje al grupo').inputValue(), '');
    // The DJ made this room, so may withdraw its messages.
    await page.locator('.post', { hasText: 'Hola desde Luna' }).getByRole('button', { name: '⊘ Vetar mensaje' }).waitFor();
    await shootBothThemes(sol.app, 'page-rooms');

    const tooLong = 'x'.repeat(4001);
    await page.getByLabel('Mensaje al grupo').fill(tooLong);
    await page.getByRole('button', { name: 'Enviar' }).click();
    await page.locator('.rooms-page .notice.danger').waitFor();
    assert.match(await page.locator('.rooms-page .notice.danger').textContent(), /messages/);
    assert.equal(await page.getByLabel('Mensaje al grupo').inputValue(), tooLong);
    assert.equal(await page.locator('.post.pending').count(), 0);
    await page.getByLabel('Mensaje al grupo').fill('');
  });

  it('opens Search on a double-clicked message', async () => {
    const { page } = sol.app;
    await page.locator('.post p', { hasText: 'Bachata esta noche' }).dblclick();
    await page.locator('.topbar strong', { hasText: 'Search' }).waitFor();
    assert.equal(await page.getByRole('tab', { selected: true }).textContent(), 'Bachata esta noche');
    await goTo(page, 'Rooms');
  });

  it('lets the owner withdraw a message with a stated reason; a cancelled or blank reason does nothing', async () => {
    const { page } = owner.app;
    await goTo(page, 'Rooms');
    await page.locator('.room-list button', { hasText: 'Salsa Room' }).click();
    const post = page.locator('.post', { hasText: 'Hola desde Luna' });
    const dialogs = answerDialogs(page, [null, '   ', 'Fuera de tema']);
    await post.getByRole('button', { name: '⊘ Vetar mensaje' }).click();
    await post.getByRole('button', { name: '⊘ Vetar mensaje' }).click();
    await page.waitForTimeout(300);
    assert.equal(await post.count(), 1);
    await post.getByRole('button', { name: '⊘ Vetar mensaje' }).click();
    await post.waitFor({ state: 'detached' });
    dialogs.stop();
    assert.deepEqual(dialogs.seen.map((seen) => seen.message), Array(3).fill('Motivo obligatorio para retirar este mensaje:'));
    await sol.app.page.locator('.post', { hasText: 'Hola desde Luna' }).waitFor({ state: 'detached', timeout: 10_000 });
  });

  it('makes a private group the owner fills with DJs; a DJ inside it cannot add anyone', async () => {
    const { page } = owner.app;
    await page.getByLabel('Visibilidad del grupo').selectOption('private');
    await page.getByLabel('Nombre del nuevo grupo').fill('VIP Privado');
    await page.getByRole('button', { name: 'Crear grupo' }).click();
    await page.locator('.room-list button', { hasText: '◆ VIP Privado' }).click();
    await page.getByText('Solo tú estás en esta sala.', { exact: false }).waitFor();
    const choice = page.getByLabel('Agregar DJ al grupo privado');
    for (const name of ['DJ Brisa', 'DJ Cora', 'DJ Luna', 'DJ Sol']) {
      await choice.selectOption({ label: name });
      await page.locator('.member-line', { hasText: name }).waitFor();
    }
    await page.getByText('Todos los DJs disponibles ya pertenecen al grupo.').waitFor();
    assert.equal(await page.getByText('Solo tú estás en esta sala.', { exact: false }).count(), 0);

    const solPage = sol.app.page;
    await solPage.locator('.room-list button', { hasText: '◆ VIP Privado' }).click({ timeout: 15_000 });
    await solPage.getByText('Grupo privado. Solo propietarios y moderadores pueden agregar DJs.').waitFor();
    const [vip] = await owner.select('groups', 'select=id&name=eq.VIP%20Privado');
    await owner.insert('messages', { group_id: vip.id, sender_id: owner.userId, body: 'Bienvenidos al VIP' });
    const post = solPage.locator('.post', { hasText: 'Bienvenidos al VIP' });
    await post.waitFor({ timeout: 10_000 });
    assert.equal(await post.getByRole('button', { name: '⊘ Vetar mensaje' }).count(), 0, 'a DJ member may not withdraw messages');
    await expectNoViolations(sol.app, owner.app);
  });
});

describe('Messages', { concurrency: false }, () => {
  it('opens the first contact, shows the other DJ\'s message through realtime within 2 s, and sends', async () => {
    const { page } = sol.app;
    await goTo(page, 'Messages');
    await page.locator('.direct-contacts button.active', { hasText: 'DJ Brisa' }).waitFor();
    await page.locator('.direct-contacts button', { hasText: 'DJ Luna' }).click();
    await page.getByPlaceholder('Mensaje privado a DJ Luna…').waitFor();
    await page.getByText('Sin mensajes todavía').waitFor();

    const conversation = await luna.rpc('open_direct_conversation', { target_user: sol.userId });
    await page.waitForTimeout(500);
    const since = Date.now();
    await luna.insert('direct_messages', { conversation_id: conversation, sender_id: luna.userId, body: '¿Tienes el intro de Malecón?' });
    const took = await arrival(page, '.direct-message', '¿Tienes el intro de Malecón?', since);
    assert.ok(took < REALTIME_LIMIT_MS, `the message took ${took} ms`);

    await page.getByLabel('Mensaje privado').fill('   ');
    await page.getByLabel('Mensaje privado').press('Enter');
    await page.getByLabel('Mensaje privado').fill('Sí, te lo comparto');
    await page.getByRole('button', { name: 'Enviar' }).click();
    await page.locator('.direct-message.mine:not(.pending)', { hasText: 'Sí, te lo comparto' }).waitFor();
    const stored = await luna.select('direct_messages', `select=body,sender_id&conversation_id=eq.${conversation}&order=created_at`);
    assert.deepEqual(stored.map((row) => row.body), ['¿Tienes el intro de Malecón?', 'Sí, te lo comparto']);
    await shootBothThemes(sol.app, 'page-messages');

    const tooLong = 'y'.repeat(4001);
    await page.getByLabel('Mensaje privado').fill(tooLong);
    await page.getByRole('button', { name: 'Enviar' }).click();
    await page.locator('.messages-page .notice.danger').waitFor();
    assert.equal(await page.getByLabel('Mensaje privado').inputValue(), tooLong);
    assert.equal(await page.locator('.direct-message.pending').count(), 0);
    await page.getByLabel('Mensaje privado').fill('');
  });

  it('ends on the last contact chosen, whatever order the conversations open in', async () => {
    const { page } = sol.app;
    await page.locator('.direct-contacts button', { hasText: 'DJ Brisa' }).click();
    await page.locator('.direct-contacts button', { hasText: 'DJ Luna' }).click();
    await page.getByPlaceholder('Mensaje privado a DJ Luna…').waitFor();
    await page.locator('.direct-message', { hasText: 'Sí, te lo comparto' }).waitFor();
    await page.waitForTimeout(500);
    assert.equal(await page.locator('.direct-contacts button.active').textContent(), 'DLDJ LunaMensaje privado');
  });
});

describe('Profile', { concurrency: false }, () => {
  it('saves the fields, refuses a bad link with the backend\'s reason, and uploads a photo only kept when saved', async () => {
    const { page, host } = sol.app;
    await goTo(page, 'Profile');
    await page.getByLabel('Nombre de DJ').fill('DJ Sol Caribe');
    await page.getByLabel('Ciudad').fill('Santiago');
    await page.getByLabel('País').fill('República Dominicana');
    await page.getByLabel('Biografía').fill('Merengue y bachata para bodas y clubes.');
    await page.getByLabel('Enlace profesional').fill('instagram.com/solcaribe');
    await page.getByRole('button', { name: 'Guardar perfil' }).click();
    await expectNotice(page, '.profile-real .notice', 'El enlace profesional debe empezar por http:// o https://.');
    await page.getByLabel('Enlace profesional').fill('https://instagram.com/solcaribe');
    await page.getByRole('button', { name: 'Guardar perfil' }).click();
    await expectNotice(page, '.profile-real .notice', 'Perfil actualizado.');
    await page.locator('.sidebar-user strong', { hasText: 'DJ Sol Caribe' }).waitFor();

    // A photo whose extension is in capitals is stored under the lower-case
    // one with its content type; leaving without saving keeps the old one.
    const photos = fixtureFolder(cleanups, { 'Retrato.PNG': png(48, 48, [200, 60, 150]) });
    host.nextPicks.push(`${photos}/Retrato.PNG`);
    await page.getByRole('button', { name: 'Cambiar foto' }).click();
    const image = page.locator('.profile-photo-editor img');
    await image.waitFor();
    assert.match(await image.getAttribute('src'), new RegExp(`/object/sign/profile-photos/${sol.userId}/profile-\\d+\\.png\\?token=`));
    await waitFor(() => image.evaluate((element) => element.complete && element.naturalWidth === 48), { what: 'the new photo loaded' });
    await goTo(page, 'Messages');
    assert.equal((await sol.select('profiles', `select=photo_url&id=eq.${sol.userId}`))[0].photo_url, null);
    await goTo(page, 'Profile');
    host.nextPicks.push(`${photos}/Retrato.PNG`);
    await page.getByRole('button', { name: 'Cambiar foto' }).click();
    await image.waitFor();
    await page.getByRole('button', { name: 'Guardar perfil' }).click();
    await expectNotice(page, '.profile-real .notice', 'Perfil actualizado.');
    const [saved] = await sol.select('profiles', `select=photo_url,city,professional_link&id=eq.${sol.userId}`);
    assert.match(saved.photo_url, /\.png\?token=/);
    assert.equal(saved.professional_link, 'https://instagram.com/solcaribe');
    await page.locator('.sidebar-user img').waitFor();
  });

  it('switches autostart through the native side and shows its refusal', async () => {
    const { page, host } = sol.app;
    // The host wrote the session's entry at its start, as the application does.
    const configHome = `${host.home}/config`;
    const entry = `${configHome}/autostart/Selvras.desktop`;
    const preference = `${configHome}/com.selvra.desktop/autostart.preference`;
    assert.ok(fs.existsSync(entry), 'the autostart entry written at start');
    const toggle = page.getByLabel('Iniciar con mi computadora');
    await waitFor(() => toggle.isChecked(), { what: 'the switch on' });
    await toggle.click();
    await expectNotice(page, '.profile-real .notice', 'Inicio automático desactivado.');
    assert.equal(fs.existsSync(entry), false);
    assert.equal(fs.readFileSync(preference, 'utf8'), 'disabled');
    await page.waitForTimeout(5500);
    assert.equal(await toggle.isChecked(), false, 'the next status read keeps it off');

    // An autostart folder that cannot be made: the system's text, and the
    // preference stays as it was.
    fs.rmSync(`${configHome}/autostart`, { recursive: true, force: true });
    fs.writeFileSync(`${configHome}/autostart`, 'not a folder');
    await toggle.click();
    await waitFor(
      async () => ((await page.locator('.profile-real .notice').first().textContent()) ?? '').startsWith(`${configHome}/autostart: `),
      { what: 'the refusal of the autostart folder' },
    );
    assert.equal(fs.readFileSync(preference, 'utf8'), 'disabled');
    await shootBothThemes(sol.app, 'page-profile');
    await shootBothThemes(sol.app, 'page-profile-folders', { scrollTo: '.profile-folders' });
    fs.rmSync(`${configHome}/autostart`, { force: true });
  });

  it('signs an expired photo address again instead of showing a broken image', async () => {
    const object = `${luna.userId}/profile-1.png`;
    await luna.upload(object, png(32, 32, [40, 120, 220]), 'image/png');
    // The address expires before any page could load it.
    const expiring = await luna.sign(object, 1);
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal((await fetch(expiring)).status, 400, 'the stored address has expired');
    await luna.rpc('update_my_profile', {
      new_artist_name: 'DJ Luna',
      new_photo_url: expiring,
      new_bio: null,
      new_city: null,
      new_country: null,
      new_professional_link: null,
    });

    const { page } = sol.app;
    await goTo(page, 'Messages');
    const avatar = page.locator('.direct-contacts button', { hasText: 'DJ Luna' }).locator('img');
    await avatar.waitFor({ timeout: 15_000 });
    await waitFor(() => avatar.evaluate((element) => element.complete && element.naturalWidth === 32), { what: 'the re-signed photo' });
    assert.notEqual(await avatar.getAttribute('src'), expiring);
  });
});

describe('Admin', { concurrency: false }, () => {
  it('lists members, folders, groups and activity for the owner and runs the six actions', async () => {
    const { page } = owner.app;
    const { folder } = await publishCatalog(luna, { path: '/music/luna', name: 'Luna Sets', files: [{ path: 'a.mp3' }, { path: 'b.mp3' }] });
    const doomed = await owner.rpc('create_chat_group', { group_name: 'Grupo temporal', group_visibility: 'public' });
    await goTo(page, 'Admin');
    await page.getByText('6 registrados').waitFor();
    const ownerLine = page.locator('.member-list li.owner-line');
    await ownerLine.getByText('Cuenta creadora: ningún administrador puede cambiar su rol, suspenderla ni eliminarla.').waitFor();
    assert.equal(await ownerLine.locator('button').count(), 0);
    const lunaLine = page.locator('.member-list li', { hasText: 'DJ Luna' });
    assert.deepEqual(await lunaLine.locator('button').allTextContents(), ['Hacer Admin', 'Hacer Moderador', 'Suspender']);
    const nubeLine = page.locator('.member-list li', { hasText: 'DJ Nube' });
    assert.deepEqual(await nubeLine.locator('button').allTextContents(), ['Reactivar', 'Hacer Admin', 'Hacer Moderador', 'Suspender']);
    assert.deepEqual(await page.locator('.member-list li', { hasText: 'DJ Cora' }).locator('button').allTextContents(), [
      'Quitar Admin',
      'Hacer Moderador',
      'Suspender',
    ]);

    const dialogs = answerDialogs(page, [true, true, null, true, true, true, true]);
    // 1. Approve the pending member.
    await nubeLine.getByRole('button', { name: 'Reactivar' }).click();
    await expectNotice(page, '.admin-notice', 'DJ Nube fue autorizado y ya puede entrar a Selvras.');
    assert.equal((await owner.rpc('admin_list_profiles')).find((row) => row.id === nube.userId).status, 'active');
    // 2. A role change whose reason prompt is cancelled still goes through.
    await lunaLine.getByRole('button', { name: 'Hacer Moderador' }).click();
    await expectNotice(page, '.admin-notice', 'DJ Luna ahora tiene el rol Moderador.');
    await page.locator('.activity-list li', { hasText: 'Cambio autorizado desde el panel de Admin' }).waitFor();
    assert.deepEqual(await lunaLine.locator('button').allTextContents(), ['Hacer Admin', 'Quitar Moderador', 'Suspender']);
    // 3. A refresh order for every DJ.
    await page.getByRole('button', { name: '↻ Actualizar toda la red' }).click();
    await expectNotice(page, '.admin-notice', 'Actualización incremental enviada a 6 DJ(s). No se borrará ni reconstruirá el catálogo existente.');
    await page.locator('.refresh-lines li').first().waitFor();
    // 4. Hide a folder: its line changes at once.
    const folderLine = page.locator('.folder-list li', { hasText: 'Luna Sets' });
    await folderLine.getByRole('button', { name: 'Ocultar en Browser' }).click();
    await expectNotice(page, '.admin-notice', '“Luna Sets” está oculta en Browser Files, pero sus archivos siguen apareciendo en Search.');
    await folderLine.getByText('oculta en Browser Files').waitFor();
    // 5. Remove it, verified by a fresh listing.
    await folderLine.getByRole('button', { name: 'Remover carpeta' }).click();
    await expectNotice(page, '.admin-notice', 'Carpeta eliminada y verificada. 2 archivos, 0 ofertas y 0 transferencias relacionadas fueron retirados.');
    assert.equal((await owner.rpc('admin_list_music_folders')).some((row) => row.folder_id === folder.id), false);
    // 6. Delete a chat group.
    await page.locator('.group-list li', { hasText: 'Grupo temporal' }).getByRole('button', { name: 'Eliminar grupo' }).click();
    await expectNotice(page, '.admin-notice', 'Grupo eliminado. 6 miembros y 0 mensajes fueron retirados.');
    assert.equal((await owner.rpc('admin_list_chat_groups')).some((row) => row.group_id === doomed), false);
    // 7. Suspending asks nothing.
    await page.locator('.member-list li', { hasText: 'DJ Nube' }).getByRole('button', { name: 'Suspender' }).click();
    await expectNotice(page, '.admin-notice', 'Cuenta actualizada.');
    dialogs.stop();
    assert.deepEqual(
      dialogs.seen.map((seen) => seen.type),
      ['confirm', 'confirm', 'prompt', 'confirm', 'confirm', 'confirm'],
    );
    await shootBothThemes(owner.app, 'page-admin');
    await shootBothThemes(owner.app, 'page-admin-lists', { scrollTo: '.admin-section:has(.member-list)' });
    await expectNoViolations(owner.app);
  });

  const refusals = [
    ['admin_list_profiles', {}],
    ['admin_list_music_folders', {}],
    ['admin_list_chat_groups', {}],
    ['admin_list_activity', { page_offset: 0, page_limit: 200 }],
    ['admin_list_catalog_refresh_requests', { page_limit: 100 }],
    ['review_profile', () => ({ target_user: luna.userId, new_status: 'suspended', new_role: 'dj', note: 'x' })],
    ['admin_set_profile_role', () => ({ target_user: sol.userId, new_role: 'admin', reason: 'x' })],
    ['admin_request_catalog_refresh', { target_user: null }],
    ['admin_remove_music_folder', () => ({ target_folder: sol.userId })],
    ['set_folder_browser_visibility', () => ({ target_folder: sol.userId, is_visible: false })],
    ['admin_delete_chat_group', () => ({ target_group: sol.userId })],
  ];
  it('refuses every administration list and action from a DJ\'s session, whatever the page shows', async () => {
    const { page } = sol.app;
    assert.equal(await page.locator('.nav button', { hasText: 'Admin' }).count(), 0);
    // The DJ's own session, as the page holds it.
    const token = await page.evaluate(() => {
      for (let i = 0; i < localStorage.length; i += 1) {
        const value = localStorage.getItem(localStorage.key(i));
        if (value && value.includes('access_token')) return JSON.parse(value).access_token;
      }
      return null;
    });
    assert.ok(token);
    for (const [name, args] of refusals) {
      const response = await fetch(`${backendUrl}/rest/v1/rpc/${name}`, {
        method: 'POST',
        headers: { apikey: backend.publishableKey, authorization: `Bearer ${token}`, 'content-type': 'application/json' },
        body: JSON.stringify(typeof args === 'function' ? args() : args),
      });
      const text = await response.text();
      assert.ok(response.status >= 400, `${name} answered ${response.status}: ${text}`);
      assert.match(text, /permission denied/, name);
    }
    assert.equal((await owner.rpc('admin_list_profiles')).find((row) => row.id === luna.userId).status, 'active');
  });

  it('shows an administrator who is not the owner the refusals of owner-only actions', async () => {
    cora.app = await openAs(browser, cora, cleanups);
    const { page } = cora.app;
    await goTo(page, 'Admin');
    await publishCatalog(luna, { path: '/music/luna-2', name: 'Luna Dos', files: [{ path: 'c.mp3' }] });
    const folderLine = page.locator('.folder-list li', { hasText: 'Luna Dos' });
    await folderLine.getByText('Solo admin protegido').waitFor({ timeout: 15_000 });
    assert.equal(await folderLine.locator('button').count(), 0);
    const dialogs = answerDialogs(page, [true, 'Necesito ayuda']);
    await page.locator('.member-list li', { hasText: 'DJ Sol' }).getByRole('button', { name: 'Hacer Admin' }).click();
    await expectNotice(page, '.admin-notice', 'permission denied: solo el administrador protegido cambia administradores.');
    dialogs.stop();
    assert.equal((await owner.rpc('admin_list_profiles')).find((row) => row.id === sol.userId).role, 'dj');
    await expectNoViolations(cora.app);
  });
});
