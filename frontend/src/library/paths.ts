// Paths as the library sync handles them. The native side reports file
// paths as the folder's own text followed by "/" and the file's place below
// it; on this system "\" is an ordinary character of a file name, so only "/"
// separates.

// The file's path below its folder, "/"-separated ("A/b.mp3").
export function relativeLibraryPath(root: string, path: string): string {
  const trimmedRoot = root.replace(/\/+$/, '');
  return path
    .slice(trimmedRoot.length)
    .split('/')
    .filter((segment) => segment !== '')
    .join('/');
}

// The folder path joined with a relative path.
export function joinLibraryPath(folder: string, relative: string): string {
  return `${folder.replace(/\/+$/, '')}/${relative}`;
}

// The last segment of a path ("" for a path that ends in "/").
export function lastSegment(path: string): string {
  const at = path.lastIndexOf('/');
  return at < 0 ? path : path.slice(at + 1);
}

// A download name may not hold a separator of any system: a name with "/" or
// "\" could leave the download folder on one system or another.
export function isSafeDownloadName(name: string): boolean {
  return name.trim() !== '' && !/[\\/]/.test(name) && name !== '.' && name !== '..' && !name.includes('\0');
}
