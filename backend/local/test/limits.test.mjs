// What the gateway refuses or slows: request bodies over their limit (before
// reading them), repeated wrong passwords per account and per address; and
// the access tokens' lifetime taken from the folder's settings.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { FailureThrottle } from '../lib/throttle.mjs';
import { readSettings } from '../lib/settings.mjs';
import { PASSWORD, openCommunity } from './support.mjs';

const MiB = 1024 * 1024;

let c;
let a;

before(async () => {
  // Sign-in waits long enough that no attempt of the test comes after one.
  process.env.SELVRAS_FIRST_SIGN_IN_WAIT_MS = '30000';
  c = await openCommunity({ settings: { jwtExpiry: 120 } });
  a = await c.member('DJ Límite');
});
after(async () => { await c?.close(); });

// POSTs to `path` and answers the status, headers and body that come back.
// With `declared`, only the headers go out, declaring that many bytes;
// without, a little more than 1 MiB of body goes out in chunks, without a
// declared length, and the request never ends.
function postUnread(path, { declared, token = c.backend.publishableKey } = {}) {
  return new Promise((resolve, reject) => {
    let answered = false;
    const headers = { apikey: c.backend.publishableKey, authorization: `Bearer ${token}`, 'content-type': 'application/json' };
    if (declared !== undefined) headers['content-length'] = String(declared);
    const req = http.request(`${c.backend.url}${path}`, { method: 'POST', headers }, (res) => {
      answered = true;
      let body = '';
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => {
        req.destroy();
        resolve({ status: res.statusCode, headers: res.headers, body });
      });
    });
    req.on('error', (e) => { if (!answered) reject(e); });
    if (declared !== undefined) {
      req.flushHeaders();
      return;
    }
    const chunk = Buffer.alloc(64 * 1024, ' ');
    for (let sent = 0; sent <= MiB; sent += chunk.length) req.write(chunk);
  });
}

describe('request bodies', () => {
  test('a REST or RPC body over 1 MiB is refused with 413 before it is read', async () => {
    const token = (await a.client.auth.getSession()).data.session.access_token;
    for (const path of ['/rest/v1/rpc/publish_inventory_batch', '/rest/v1/tracks', '/auth/v1/token?grant_type=password']) {
      for (const declared of [60 * MiB, undefined]) {
        const answer = await postUnread(path, { declared, token });
        assert.equal(answer.status, 413, path);
        assert.equal(answer.headers.connection, 'close', path);
        assert.equal(JSON.parse(answer.body).code, 'PGRST413', path);
      }
    }
  });

  test('through the client library: just under the limit is read, over it is refused', async () => {
    const call = (size) => a.client.rpc('get_latest_app_release', { target_platform: 'x'.repeat(size) });
    const under = await call(MiB - 100);
    assert.equal(under.error, null);
    assert.deepEqual(under.data, []);
    const over = await call(MiB);
    assert.equal(over.status, 413);
    assert.equal(over.error.code, 'PGRST413');
  });
});

describe('access tokens', () => {
  test('their lifetime is the folder\'s setting', async () => {
    const { data } = await c.newClient().auth.signInWithPassword({ email: a.email, password: PASSWORD });
    assert.equal(data.session.expires_in, 120);
    const claims = JSON.parse(Buffer.from(data.session.access_token.split('.')[1], 'base64url'));
    assert.equal(claims.exp - claims.iat, 120);
  });

  test('a folder without settings keeps the default; a setting out of its range is refused with its name', () => {
    assert.equal(readSettings(path.join(c.backend.dir, 'no-such-settings.json')).jwtExpiry, 3600);
    const file = path.join(c.backend.dir, 'other-settings.json');
    const cases = [
      ['{"jwtExpiry": 29}', /jwtExpiry must be a whole number of seconds from 30 to 604800/],
      ['{"jwtExpiry": 604801}', /jwtExpiry must be/],
      ['{"jwtExpiry": "3600"}', /jwtExpiry must be/],
      ['{"jwtExpiry": 90.5}', /jwtExpiry must be/],
      ['[3600]', /not a JSON object/],
      ['{jwtExpiry: 3600}', /other-settings\.json: /],
    ];
    for (const [text, error] of cases) {
      fs.writeFileSync(file, text);
      assert.throws(() => readSettings(file), error, text);
    }
  });
});

describe('sign-in failures', () => {
  test('the wait starts after the free failures, doubles up to a minute, and a success or a quiet spell clears it', () => {
    let now = 0;
    const throttle = new FailureThrottle({ free: 5, firstWaitMs: 1000, maxWaitMs: 60_000, forgetMs: 900_000, now: () => now });
    const waits = [];
    for (let failures = 1; failures <= 12; failures++) {
      throttle.failed('k');
      waits.push(throttle.waitFor('k'));
      // The next attempt comes as soon as it may.
      now += throttle.waitFor('k');
    }
    assert.deepEqual(waits, [0, 0, 0, 0, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000]);
    now -= 1;
    assert.equal(throttle.waitFor('k'), 1);
    assert.equal(throttle.waitFor('other'), 0);
    throttle.succeeded('k');
    assert.equal(throttle.waitFor('k'), 0);
    for (let i = 0; i < 6; i++) throttle.failed('k');
    assert.equal(throttle.waitFor('k'), 2000);
    now += 900_000;
    assert.equal(throttle.waitFor('k'), 0);
    throttle.failed('k');
    assert.equal(throttle.waitFor('k'), 0, 'after a quiet spell failures count from one again');
  });

  // Last in this file: it leaves this address slowed down.
  test('after five wrong passwords an account must wait, and after twenty an address, with the hosted service\'s answer',
    async () => {
      const b = await c.member('DJ Paciente');
      const signIn = (email, password) => c.newClient().auth.signInWithPassword({ email, password });
      for (let i = 0; i < 5; i++) assert.match((await signIn(a.email, 'wrong-pass')).error.message, /invalid login credentials/i);
      // Refused without a look at the password, right or wrong.
      const refused = (await signIn(a.email, PASSWORD)).error;
      assert.deepEqual({ status: refused.status, code: refused.code, message: refused.message },
        { status: 429, code: 'over_request_rate_limit', message: 'Request rate limit reached' });
      // Another account from the same address still signs in, until the
      // address has failed twenty times.
      assert.equal((await signIn(b.email, PASSWORD)).error, null);
      for (let i = 0; i < 15; i++) await signIn(`nadie${i}@selvras.test`, 'wrong-pass');
      const raw = await fetch(`${c.backend.url}/auth/v1/token?grant_type=password`, {
        method: 'POST',
        headers: { apikey: c.backend.publishableKey, 'content-type': 'application/json' },
        body: JSON.stringify({ email: b.email, password: PASSWORD }),
      });
      assert.equal(raw.status, 429);
      assert.ok(Number(raw.headers.get('retry-after')) > 25, raw.headers.get('retry-after'));
      assert.equal((await raw.json()).msg, 'Request rate limit reached');
    });
});
