// The backend folder's own settings, kept in settings.json beside its data,
// as a hosted project keeps them in its dashboard:
//
//   { "jwtExpiry": 3600 }   the access tokens' lifetime in seconds
//
// `scripts/backend start` writes the file with these defaults when it is
// missing; the gateway reads it when it starts.

import fs from 'node:fs';

export const DEFAULT_SETTINGS = Object.freeze({ jwtExpiry: 3600 });
// The bounds the hosted project accepts: 30 seconds to a week.
const JWT_EXPIRY_RANGE = [30, 604800];

// The folder's settings over the defaults; fails with a text naming the
// file and the setting when the file or a value is not valid.
export function readSettings(file) {
  let stored = {};
  if (fs.existsSync(file)) {
    try {
      stored = JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch (e) {
      throw new Error(`${file}: ${e.message}`);
    }
    if (!stored || typeof stored !== 'object' || Array.isArray(stored)) throw new Error(`${file}: not a JSON object`);
  }
  const settings = { ...DEFAULT_SETTINGS, ...stored };
  const [min, max] = JWT_EXPIRY_RANGE;
  if (!Number.isInteger(settings.jwtExpiry) || settings.jwtExpiry < min || settings.jwtExpiry > max) {
    throw new Error(`${file}: jwtExpiry must be a whole number of seconds from ${min} to ${max}`);
  }
  return settings;
}

export function ensureSettings(file) {
  if (!fs.existsSync(file)) fs.writeFileSync(file, `${JSON.stringify(DEFAULT_SETTINGS, null, 2)}\n`);
  return readSettings(file);
}
