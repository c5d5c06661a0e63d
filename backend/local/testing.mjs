// Starts a private local backend for a test: the same as
// `scripts/backend start --dir <new temporary folder> --port 0`.
//
//   import { startBackend } from '<repo>/backend/local/testing.mjs';
//   const backend = await startBackend();
//   // backend.url, backend.publishableKey, backend.serviceRoleKey, backend.dir
//   await backend.stop();   // stops PostgreSQL and the gateway, removes the folder
//
// Also: backend.createOwner({ email, password, name }) makes the protected
// owner account (approved, role "owner"). `startBackend({ settings })` starts
// it with those settings of the folder (settings.json, see lib/settings.mjs).

import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const script = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../scripts/backend');

export async function startBackend({ dir, settings } = {}) {
  const folder = dir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'selvras-backend-'));
  const removeFolder = dir === undefined;
  if (settings) fs.writeFileSync(path.join(folder, 'settings.json'), JSON.stringify(settings));
  let info;
  try {
    const { stdout } = await run(script, ['start', '--dir', folder, '--port', '0'], { maxBuffer: 1 << 20 });
    info = JSON.parse(stdout.trim().split('\n').pop());
  } catch (e) {
    await run(script, ['stop', '--dir', folder]).catch(() => {});
    if (removeFolder) fs.rmSync(folder, { recursive: true, force: true });
    throw new Error(`the local backend did not start: ${e.stderr || e.message}`);
  }
  let stopped = false;
  return {
    ...info,
    async createOwner({ email, password, name = 'Selvras' }) {
      const { stdout } = await run(script, ['create-owner', '--dir', folder, '--email', email,
        '--password', password, '--name', name]);
      return JSON.parse(stdout.trim());
    },
    async stop() {
      if (stopped) return;
      stopped = true;
      await run(script, ['stop', '--dir', folder], removeFolder
        ? { env: { ...process.env, SELVRAS_PG_STOP_MODE: 'immediate' } } : {});
      if (removeFolder) fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}
