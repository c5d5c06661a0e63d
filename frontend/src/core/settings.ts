// The backend's address and publishable key (build settings), and the name
// under which the backend client keeps the signed-in session in local
// storage. The start-up reads them before the client itself is loaded.
export const BACKEND_URL: string = import.meta.env.SELVRAS_BACKEND_URL || 'http://127.0.0.1:54321';
export const BACKEND_PUBLISHABLE_KEY: string =
  import.meta.env.SELVRAS_BACKEND_PUBLISHABLE_KEY || 'sb_publishable_selvras_local_development_key';

// The client's own default name, given to it explicitly so the two agree.
export const SESSION_STORAGE_KEY = `sb-${new URL(BACKEND_URL).hostname.split('.')[0]}-auth-token`;
