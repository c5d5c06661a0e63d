// Small helpers shared by the gateway's services: bodies, JSON answers,
// errors with the status codes the clients expect.

export class ApiError extends Error {
  // body: the JSON object sent to the client
  constructor(status, body, headers = {}) {
    super(body.message ?? body.msg ?? 'error');
    this.status = status;
    this.body = body;
    this.headers = headers;
  }
}

export const restError = (status, code, message, details = null, hint = null) =>
  new ApiError(status, { code, message, details, hint });

// The JSON bodies of auth, rest, rpc and storage's small requests are
// refused above this size.
const MAX_JSON_BODY = 1024 * 1024;

// The answer to a body over its limit. The rest of the body is never read:
// the connection closes after the answer.
export const payloadTooLarge = (body = { code: 'PGRST413', message: 'Payload Too Large', details: null, hint: null }) =>
  new ApiError(413, body, { connection: 'close' });

// Reads a whole request body of at most `limit` bytes. A body declared
// larger is refused before any of it is read; one that turns out larger
// (sent in chunks) as soon as it passes the limit.
export async function readBody(req, limit, tooLarge = payloadTooLarge) {
  const declared = Number(req.headers['content-length']);
  if (Number.isFinite(declared) && declared > limit) throw tooLarge();
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > limit) throw tooLarge();
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

export async function readJson(req, { allowEmpty = true } = {}) {
  const raw = await readBody(req, MAX_JSON_BODY);
  if (raw.length === 0) {
    if (allowEmpty) return undefined;
    throw restError(400, 'PGRST102', 'Empty or invalid json');
  }
  try {
    return JSON.parse(raw.toString('utf8'));
  } catch {
    throw restError(400, 'PGRST102', 'Empty or invalid json');
  }
}

export const CORS_HEADERS = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS',
  'access-control-allow-headers': 'apikey, authorization, content-type, prefer, range, range-unit, accept, '
    + 'accept-profile, content-profile, x-client-info, x-supabase-api-version, x-upsert, cache-control, '
    + 'x-metadata, content-encoding, x-region',
  'access-control-expose-headers': 'content-range, x-supabase-api-version, content-location, location',
  'access-control-max-age': '86400',
};

export function send(res, status, body, headers = {}) {
  if (res.headersSent) return;
  const allHeaders = { ...CORS_HEADERS, ...headers };
  if (body === undefined || body === null || status === 204) {
    res.writeHead(status, allHeaders);
    res.end();
    return;
  }
  if (Buffer.isBuffer(body)) {
    res.writeHead(status, allHeaders);
    res.end(body);
    return;
  }
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', ...allHeaders });
  res.end(text);
}

// PostgreSQL errors as the REST clients see them: the SQLSTATE code passes
// through, the status follows the code's class.
export function fromPgError(e, role) {
  if (e instanceof ApiError) return e;
  const code = e.code;
  if (!code) return restError(500, 'PGRST000', e.message ?? 'internal error');
  let status = 400;
  if (code === '42501') status = role === 'anon' ? 401 : 403;
  else if (code === '23505' || code === '23503') status = 409;
  else if (code === '42883' || code === '42P01' || code === 'P0002') status = 404;
  else if (code === '25006') status = 405;
  else if (code === '57014') status = 504;
  else if (code.startsWith('08') || code.startsWith('53') || code.startsWith('58') || code === 'XX000') status = 503;
  else if (code === '40001' || code === '40P01') status = 409;
  return restError(status, code, e.message, e.detail ?? null, e.hint ?? null);
}
