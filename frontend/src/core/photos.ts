// Profile photos in the storage bucket: where an upload goes, with which
// content type, and a fresh signed address for a photo whose address
// expired (every active member may sign any profile photo).
import { env } from './env';

export const PHOTO_BUCKET = 'profile-photos';
export const PHOTO_URL_SECONDS = 31_536_000;
const SIGNED_MARK = `/object/sign/${PHOTO_BUCKET}/`;

// The text after the last "." of the file's name, lower-cased; "jpg" when
// there is none.
export function photoExtension(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  const extension = dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
  return extension === '' ? 'jpg' : extension;
}

export function photoContentType(extension: string): string {
  if (extension === 'png') return 'image/png';
  if (extension === 'webp') return 'image/webp';
  return 'image/jpeg';
}

export const photoObjectPath = (userId: string, now: number, extension: string) => `${userId}/profile-${now}.${extension}`;

// The object a signed photo address names: the part between the bucket's
// signing path and the token, or null for any other address.
export function signedPhotoObject(url: string): string | null {
  const at = url.indexOf(SIGNED_MARK);
  if (at < 0) return null;
  const rest = url.slice(at + SIGNED_MARK.length);
  const end = rest.indexOf('?');
  const encoded = end < 0 ? rest : rest.slice(0, end);
  if (encoded === '') return null;
  try {
    return decodeURIComponent(encoded);
  } catch {
    return null;
  }
}

// One signing per object while the page is loaded: every avatar of the same
// member shares it, and a photo that cannot be signed is not asked again.
const resigned = new Map<string, Promise<string | null>>();

export function resignPhotoUrl(url: string): Promise<string | null> {
  const object = signedPhotoObject(url);
  if (!object) return Promise.resolve(null);
  let pending = resigned.get(object);
  if (!pending) {
    pending = env.backend.storage
      .from(PHOTO_BUCKET)
      .createSignedUrl(object, PHOTO_URL_SECONDS)
      .then(
        ({ data, error }) => (error ? null : (data?.signedUrl ?? null)),
        () => null,
      );
    resigned.set(object, pending);
  }
  return pending;
}
