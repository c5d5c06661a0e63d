// The storage service: objects of the buckets kept as files under the
// backend folder, their rows in storage.objects deciding (through the row
// rules of the migrations) who may write and read them, and signed URLs.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { asCaller } from './db.mjs';
import { ApiError, payloadTooLarge, readBody } from './http.mjs';

const storageError = (status, error, message) =>
  new ApiError(status, { statusCode: String(status), error, message });
const objectTooLarge = () => payloadTooLarge(
  { statusCode: '413', error: 'Payload too large', message: 'The object exceeded the maximum allowed size' });

// Content types that are answered for display: the images the app shows.
// Everything else is answered as a download, so that what one member
// uploads never runs as a page in another's browser.
const SHOWN_INLINE = new Set(['image/jpeg', 'image/png', 'image/webp']);

const MAX_SIGNED_SECONDS = 2 * 365 * 24 * 3600;

// Object names: "/"-separated segments without empty, "." or ".." segments,
// control characters or backslashes.
function checkName(name) {
  if (!name || name.length > 1024 || name.includes('\\') || /[\u0000-\u001f\u007f]/.test(name)) {
    throw storageError(400, 'InvalidKey', `Invalid key: ${name}`);
  }
  for (const segment of name.split('/')) {
    if (segment === '' || segment === '.' || segment === '..') throw storageError(400, 'InvalidKey', `Invalid key: ${name}`);
  }
  return name;
}

function splitBucketPath(rest) {
  const slash = rest.indexOf('/');
  if (slash <= 0) throw storageError(400, 'InvalidKey', 'A bucket and an object name are required');
  let bucket;
  let name;
  try {
    bucket = decodeURIComponent(rest.slice(0, slash));
    name = decodeURIComponent(rest.slice(slash + 1));
  } catch {
    throw storageError(400, 'InvalidKey', 'Invalid key encoding');
  }
  if (!/^[a-z0-9][a-z0-9_-]{0,62}$/.test(bucket)) throw storageError(400, 'InvalidBucketName', 'Invalid bucket name');
  return { bucket, name: checkName(name) };
}

export class StorageService {
  constructor({ pool, root, auth }) {
    this.pool = pool;
    this.root = root;
    this.auth = auth;
  }

  // Files are stored under the digest of bucket and name, so no object name
  // ever becomes a path on disk.
  fileOf(bucket, name) {
    const digest = crypto.createHash('sha256').update(`${bucket}\u0000${name}`).digest('hex');
    return path.join(this.root, bucket, digest.slice(0, 2), digest);
  }

  async bucket(id) {
    const { rows } = await this.pool.query('select * from storage.buckets where id = $1', [id]);
    if (!rows.length) throw storageError(404, 'Bucket not found', 'Bucket not found');
    return rows[0];
  }

  async upload(ctx, req, rest, method) {
    const { bucket, name } = splitBucketPath(rest);
    const info = await this.bucket(bucket);
    const limit = info.file_size_limit ? Number(info.file_size_limit) : 50 * 1024 * 1024;
    // A form's own fields may add a little to the file.
    let bytes = await readBody(req, limit + 1024 * 1024, objectTooLarge);
    let contentType = String(req.headers['content-type'] ?? 'application/octet-stream').split(';')[0].trim();
    if (contentType === 'multipart/form-data') {
      const form = await new Response(bytes, { headers: { 'content-type': req.headers['content-type'] } }).formData();
      const file = [...form.values()].find((v) => typeof v === 'object' && v !== null && 'arrayBuffer' in v);
      if (!file) throw storageError(400, 'InvalidRequest', 'No file in the form');
      bytes = Buffer.from(await file.arrayBuffer());
      contentType = file.type || 'application/octet-stream';
    }
    if (bytes.length > limit) throw objectTooLarge();
    if (info.allowed_mime_types?.length && !info.allowed_mime_types.includes(contentType)) {
      throw storageError(415, 'invalid_mime_type', `mime type ${contentType} is not supported`);
    }
    const upsert = method === 'PUT' || String(req.headers['x-upsert']) === 'true';
    const metadata = { size: bytes.length, mimetype: contentType, eTag: crypto.createHash('md5').update(bytes).digest('hex') };
    const file = this.fileOf(bucket, name);
    const id = await asCaller(this.pool, ctx, async (client) => {
      let rows;
      try {
        ({ rows } = await client.query(
          `insert into storage.objects (bucket_id, name, owner, metadata) values ($1, $2, auth.uid(), $3)
           ${upsert ? 'on conflict (bucket_id, name) do update set metadata = excluded.metadata, updated_at = now()' : ''}
           returning id`, [bucket, name, metadata]));
      } catch (e) {
        if (e.code === '23505') throw storageError(409, 'Duplicate', 'The resource already exists');
        if (e.code === '42501') throw storageError(403, 'Unauthorized', 'new row violates row-level security policy');
        throw e;
      }
      // The file lands before the row commits; a failed commit leaves an
      // unreachable file that the next upload of that name replaces.
      fs.mkdirSync(path.dirname(file), { recursive: true });
      const temp = `${file}.${process.pid}.${crypto.randomBytes(6).toString('hex')}`;
      fs.writeFileSync(temp, bytes);
      fs.renameSync(temp, file);
      return rows[0].id;
    });
    return { status: 200, body: { Key: `${bucket}/${name}`, Id: id } };
  }

  async readableRow(ctx, bucket, name) {
    return asCaller(this.pool, ctx, async (client) => {
      const { rows } = await client.query('select id, metadata from storage.objects where bucket_id = $1 and name = $2',
        [bucket, name]);
      return rows[0] ?? null;
    });
  }

  async sign(ctx, rest, body) {
    const { bucket, name } = splitBucketPath(rest);
    const seconds = Number(body?.expiresIn);
    if (!Number.isInteger(seconds) || seconds < 1 || seconds > MAX_SIGNED_SECONDS) {
      throw storageError(400, 'InvalidRequest', `expiresIn must be a whole number of seconds up to ${MAX_SIGNED_SECONDS}`);
    }
    await this.bucket(bucket);
    if (!(await this.readableRow(ctx, bucket, name))) throw storageError(404, 'not_found', 'Object not found');
    const token = await this.auth.signUrlToken({ url: `${bucket}/${name}` }, seconds);
    const encoded = `${encodeURIComponent(bucket)}/${name.split('/').map(encodeURIComponent).join('/')}`;
    return { status: 200, body: { signedURL: `/object/sign/${encoded}?token=${token}` } };
  }

  async serveFile(bucket, name, row) {
    const file = this.fileOf(bucket, name);
    let bytes;
    try {
      bytes = fs.readFileSync(file);
    } catch {
      throw storageError(404, 'not_found', 'Object not found');
    }
    const contentType = row?.metadata?.mimetype ?? 'application/octet-stream';
    return {
      status: 200,
      raw: bytes,
      headers: {
        'content-type': contentType,
        'cache-control': 'private, max-age=3600',
        'content-length': String(bytes.length),
        ...(SHOWN_INLINE.has(contentType.split(';')[0].trim().toLowerCase()) ? {} : { 'content-disposition': 'attachment' }),
      },
    };
  }

  async signedDownload(rest, url) {
    const { bucket, name } = splitBucketPath(rest);
    let claims;
    try {
      claims = await this.auth.verifyUrlToken(url.searchParams.get('token') ?? '');
    } catch (e) {
      throw storageError(400, 'InvalidJWT', e?.code === 'ERR_JWT_EXPIRED' ? '"exp" claim timestamp check failed' : 'invalid signature');
    }
    if (claims.url !== `${bucket}/${name}`) throw storageError(400, 'InvalidSignature', 'The url does not match the token');
    const { rows } = await this.pool.query('select metadata from storage.objects where bucket_id = $1 and name = $2',
      [bucket, name]);
    if (!rows.length) throw storageError(404, 'not_found', 'Object not found');
    return this.serveFile(bucket, name, rows[0]);
  }

  async publicDownload(rest) {
    const { bucket, name } = splitBucketPath(rest);
    const info = await this.bucket(bucket);
    if (!info.public) throw storageError(400, 'InvalidRequest', 'The bucket is not public');
    const { rows } = await this.pool.query('select metadata from storage.objects where bucket_id = $1 and name = $2',
      [bucket, name]);
    if (!rows.length) throw storageError(404, 'not_found', 'Object not found');
    return this.serveFile(bucket, name, rows[0]);
  }

  async authenticatedDownload(ctx, rest) {
    const { bucket, name } = splitBucketPath(rest);
    const row = await this.readableRow(ctx, bucket, name);
    if (!row) throw storageError(404, 'not_found', 'Object not found');
    return this.serveFile(bucket, name, row);
  }

  async remove(ctx, bucket, body) {
    const names = Array.isArray(body?.prefixes) ? body.prefixes.map((n) => checkName(String(n))) : [];
    const removed = await asCaller(this.pool, ctx, async (client) => {
      const { rows } = await client.query(
        'delete from storage.objects where bucket_id = $1 and name = any($2::text[]) returning name, bucket_id',
        [bucket, names]);
      return rows;
    });
    for (const r of removed) fs.rmSync(this.fileOf(bucket, r.name), { force: true });
    return { status: 200, body: removed.map((r) => ({ name: r.name, bucket_id: r.bucket_id })) };
  }

  async handle(ctx, req, url, subpath, readJsonBody) {
    const m = /^object\/(sign|public|authenticated)\/(.+)$/.exec(subpath);
    if (m) {
      if (m[1] === 'sign' && req.method === 'POST') return this.sign(ctx, m[2], await readJsonBody());
      if (req.method !== 'GET' && req.method !== 'HEAD') throw storageError(405, 'InvalidRequest', 'Method not allowed');
      if (m[1] === 'sign') return this.signedDownload(m[2], url);
      if (m[1] === 'public') return this.publicDownload(m[2]);
      return this.authenticatedDownload(ctx, m[2]);
    }
    const object = /^object\/(.+)$/.exec(subpath);
    if (object) {
      if (req.method === 'POST' || req.method === 'PUT') return this.upload(ctx, req, object[1], req.method);
      if (req.method === 'DELETE' && !object[1].includes('/')) return this.remove(ctx, object[1], await readJsonBody());
      if (req.method === 'GET') return this.authenticatedDownload(ctx, object[1]);
    }
    throw storageError(404, 'not_found', 'Not found');
  }
}
