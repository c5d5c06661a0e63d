// Storage and the edge function: profile photos uploaded under the member's
// own folder, signed URLs that any member can renew, the public release
// bucket, and the chart function's fixture.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { ok, openCommunity } from './support.mjs';

const PNG = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
  '1f15c4890000000d49444154789c63f8ffff3f0005fe02fea7d6a0a40000000049454e44ae426082', 'hex');

let c;
let a;
let b;
let pendingMember;

before(async () => {
  c = await openCommunity();
  a = await c.member('DJ Foto');
  b = await c.member('DJ Mirada');
  pendingMember = await c.member('DJ Pendiente', { approve: false });
});
after(async () => { await c?.close(); });

test('a member uploads a photo into their folder and a signed URL serves it', async () => {
  const objectPath = `${a.id}/profile-${Date.now()}.png`;
  const uploaded = await a.client.storage.from('profile-photos').upload(objectPath, PNG, { contentType: 'image/png' });
  assert.equal(uploaded.error, null);
  const signed = await ok(a.client.storage.from('profile-photos').createSignedUrl(objectPath, 31536000));
  assert.ok(signed.signedUrl.startsWith(`${c.backend.url}/storage/v1/object/sign/profile-photos/`));
  const res = await fetch(signed.signedUrl);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'image/png');
  // Shown as it is, never as a type the browser guesses.
  assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
  assert.equal(res.headers.get('content-disposition'), null);
  assert.deepEqual(Buffer.from(await res.arrayBuffer()), PNG);
  // The URL is accepted as the profile photo.
  await ok(a.client.rpc('update_my_profile', { new_artist_name: 'DJ Foto', new_photo_url: signed.signedUrl,
    new_bio: null, new_city: null, new_country: null, new_professional_link: null }));
  // Another member can sign a fresh URL for it, e.g. after the stored one expired.
  const renewed = await ok(b.client.storage.from('profile-photos').createSignedUrl(objectPath, 60));
  assert.equal((await fetch(renewed.signedUrl)).status, 200);
  // A Blob goes up as a form, as the web view sends it.
  const blobPath = `${a.id}/profile-${Date.now() + 1}.webp`;
  const blob = await a.client.storage.from('profile-photos').upload(blobPath, new Blob([PNG], { type: 'image/webp' }),
    { contentType: 'image/webp' });
  assert.equal(blob.error, null);
});

test('uploads outside the own folder, of other types or by pending members are refused', async () => {
  const cases = [
    [b.client, `${a.id}/profile-1.png`, PNG, 'image/png'],
    [a.client, `${a.id}/nested/profile-1.png`, PNG, 'image/png'],
    [a.client, `${a.id}/profile-2.exe`, PNG, 'image/png'],
    [a.client, `${a.id}/profile-3.png`, Buffer.from('<svg/>'), 'image/svg+xml'],
    [a.client, `${a.id}/../${b.id}/profile-4.png`, PNG, 'image/png'],
    [pendingMember.client, `${pendingMember.id}/profile-5.png`, PNG, 'image/png'],
  ];
  for (const [client, objectPath, bytes, contentType] of cases) {
    const { error } = await client.storage.from('profile-photos').upload(objectPath, bytes, { contentType });
    assert.ok(error, objectPath);
  }
});

test('signed URLs check their token and expire', async () => {
  const objectPath = `${a.id}/profile-${Date.now()}.jpg`;
  await ok(a.client.storage.from('profile-photos').upload(objectPath, PNG, { contentType: 'image/jpeg' }));
  const signed = await ok(a.client.storage.from('profile-photos').createSignedUrl(objectPath, 1));
  const tampered = signed.signedUrl.replace(/token=[^.]+\./, 'token=eyJhbGciOiJub25lIn0.');
  assert.equal((await fetch(tampered)).status, 400);
  const other = signed.signedUrl.replace(objectPath, `${a.id}/profile-0.jpg`);
  assert.equal((await fetch(other)).status, 400);
  await new Promise((r) => setTimeout(r, 2100));
  assert.equal((await fetch(signed.signedUrl)).status, 400);
  const missing = await a.client.storage.from('profile-photos').createSignedUrl(`${a.id}/profile-9.png`, 60);
  assert.ok(missing.error);
});

test('the release bucket is public to read and written only with the service key', async () => {
  const name = 'windows-x86_64/0.2.10/selvra-update.exe';
  const denied = await a.client.storage.from('app-releases').upload(name, Buffer.from('MZ'), {
    contentType: 'application/octet-stream' });
  assert.ok(denied.error);
  await ok(c.serviceClient.storage.from('app-releases').upload(name, Buffer.from('MZ installer'), {
    contentType: 'application/octet-stream' }));
  const res = await fetch(`${c.backend.url}/storage/v1/object/public/app-releases/${name}`);
  assert.equal(res.status, 200);
  assert.equal(await res.text(), 'MZ installer');
  assert.equal((await fetch(`${c.backend.url}/storage/v1/object/public/profile-photos/${a.id}/x.png`)).status, 400);
});

test('every storage answer forbids guessing its type, and what is not a shown image is a download', async () => {
  const objects = [
    ['page.html', 'text/html', 'attachment'],
    ['drawing.svg', 'image/svg+xml', 'attachment'],
    ['cover.png', 'image/png', null],
    ['cover.webp', 'image/webp; charset=binary', null],
  ];
  for (const [name, contentType, disposition] of objects) {
    await ok(c.serviceClient.storage.from('app-releases').upload(`files/${name}`, Buffer.from('<script>1</script>'),
      { contentType }));
    const res = await fetch(`${c.backend.url}/storage/v1/object/public/app-releases/files/${name}`);
    assert.equal(res.status, 200, name);
    assert.equal(res.headers.get('content-disposition'), disposition, name);
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff', name);
  }
  // Errors too.
  const missing = await fetch(`${c.backend.url}/storage/v1/object/public/app-releases/files/none.png`);
  assert.equal(missing.status, 404);
  assert.equal(missing.headers.get('x-content-type-options'), 'nosniff');
});

test('the chart function answers the fixture\'s entries in the native field names', async () => {
  const { data, error } = await a.client.functions.invoke('spotify-dominican-chart');
  assert.equal(error, null);
  assert.ok(Array.isArray(data.entries) && data.entries.length > 0);
  assert.deepEqual(Object.keys(data.entries[0]).sort(),
    ['artist', 'genre', 'imageUrl', 'publishedAt', 'rank', 'sourceItemId', 'sourceName', 'sourceUrl', 'title']);
  const missing = await a.client.functions.invoke('no-such-function');
  assert.ok(missing.error);
});
