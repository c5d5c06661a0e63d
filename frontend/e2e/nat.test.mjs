// Two DJs, each on a computer behind a router of its own, trade a track
// through the app: the receiver finds it on the search page and downloads
// it; the two nodes know each other only by node id (published on the lab's
// record server), punch through where the routers let them and go through
// the lab's relay where they do not. The routers' counters show the
// traffic crossed both NATs; the relay's, what it carried.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, startBackend, startNatLab, tempDir, waitFor } from './harness.mjs';
import { mp3WithTags } from './native-fakes.mjs';
import { authoriseFolder, blake3Of, community, goTo, openAs, syncNow, transferReaches } from './pages-support.mjs';

let backend;
let browser;
let members;
const cleanups = [];

before(async () => {
  backend = await startBackend();
  members = await community(backend);
  browser = await launchBrowser();
});

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => undefined);
  await browser?.close();
  await backend?.stop();
});

// Packets a router's masquerade rule translated, from the lab's report.
function masqueraded(state, router) {
  const section = state.split('--- ').find((part) => part.startsWith(router)) ?? '';
  const rule = section.match(/counter packets (\d+) bytes \d+ masquerade/);
  return rule ? Number(rule[1]) : 0;
}

const cases = [
  { routers: ['endpoint-independent', 'endpoint-independent'], why: 'both routers keep one public port per socket', relayOnly: false },
  { routers: ['endpoint-independent', 'udp-dropped'], why: "the receiver's network drops UDP", relayOnly: true },
];

describe('two DJs behind NATs', { concurrency: false }, () => {
  cases.forEach(({ routers, why, relayOnly }, index) => {
    it(`trade a verified track when ${why}`, async (t) => {
      const lab = await startNatLab(routers);
      if (lab.skip) return t.skip(lab.skip);
      cleanups.push(() => lab.stop());
      const [senderName, receiverName] = [`DJ Norte ${index}`, `DJ Sur ${index}`];
      const sender = await openAs(browser, await members.addDj({ name: senderName, email: `norte${index}@selvras.test` }), cleanups, {
        host: { netns: lab.hostA, network: lab.network },
      });
      const receiver = await openAs(browser, await members.addDj({ name: receiverName, email: `sur${index}@selvras.test` }), cleanups, {
        host: { netns: lab.hostB, network: lab.network },
      });

      // The sender's track, published from an authorised folder.
      const folder = tempDir('nat-library');
      cleanups.push(async () => fs.rmSync(folder, { recursive: true, force: true }));
      const name = `Cruce ${index}.mp3`;
      const size = 8 << 20;
      fs.writeFileSync(path.join(folder, name), Buffer.concat([mp3WithTags({ title: `Cruce ${index}`, artist: senderName }), randomBytes(size)]));
      await authoriseFolder(sender, folder, 'Música');
      await syncNow(sender.page);
      const track = await waitFor(
        async () => (await sender.account.select('tracks', `select=id,file_name&owner_id=eq.${sender.account.userId}`)).find((row) => row.file_name === name),
        { what: `${name} published` },
      );

      // The receiver's download folder, then the track from the search page.
      const downloads = tempDir('nat-downloads');
      cleanups.push(async () => fs.rmSync(downloads, { recursive: true, force: true }));
      await receiver.page.evaluate(([key, value]) => localStorage.setItem(key, value), [`slv-download-root:${receiver.account.userId}`, downloads]);
      receiver.host.nextPicks.push(downloads);
      await receiver.host.invoke('plugin:dialog|open', { options: { directory: true } });
      const { page } = receiver;
      await goTo(page, 'Search');
      await page.getByLabel('Buscar').fill(`Cruce ${index}`);
      await page.getByLabel('Buscar').press('Enter');
      const result = page.locator('.result-row', { hasText: senderName }).filter({ has: page.locator('button', { hasText: 'DOWNLOAD' }) });
      await result.first().waitFor({ timeout: 30_000 });
      await result.first().locator('button', { hasText: 'DOWNLOAD' }).click();
      await page.locator('.topbar strong', { hasText: 'Transfers' }).waitFor();

      try {
        await transferReaches(receiver.account, track.id, 'completed');
      } catch (error) {
        const report = await lab.report();
        throw new Error(`${error.message}\nrelayed: ${report.relayedBytes} bytes\n${report.state}`);
      }
      const copy = fs.readdirSync(downloads).find((file) => file.endsWith(`-${name}`));
      assert.ok(copy, fs.readdirSync(downloads).join(', '));
      assert.equal(blake3Of(path.join(downloads, copy)), blake3Of(path.join(folder, name)));
      await page.locator('.transfer-table-row', { hasText: name }).locator('.transfer-status', { hasText: 'completed' }).waitFor();
      await receiver.screenshot(`nat-transfers-receiver-${routers.join('-')}`);

      const report = await lab.report();
      const { state } = report;
      for (const router of ['-ra', '-rb']) {
        const prefix = lab.hostA.replace(/-ha$/, router);
        assert.ok(masqueraded(state, prefix) > 0, `${prefix} translated nothing:\n${state}`);
      }
      t.diagnostic(`the relay carried ${report.relayedBytes} bytes of packets for a ${size}-byte track`);
      if (relayOnly) assert.ok(report.relayedBytes >= size, `${report.relayedBytes} bytes relayed:\n${state}`);
    });
  });
});
