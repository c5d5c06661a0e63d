// Constants shared by every part of the front end.

export const FEATURED_GENRES = [
  'Merengue', 'Salsa', 'Bachata', 'Típico', 'Dembow', 'Guaracha', 'House', 'Reggaetón', 'Latin House',
  'Afro House', 'Tech House',
] as const;

export const EDIT_TYPES = ['Intro', 'Extended', 'Short Edit', 'Acapella Out', 'Acapella In', 'Starter', 'Openshow'] as const;

// The same set as the native media-file test.
export const MEDIA_FORMATS = [
  'WAV', 'WAVE', 'BWF', 'AIFF', 'AIF', 'AIFC', 'FLAC', 'MP3', 'MP2', 'M4A', 'AAC', 'ALAC', 'OGG', 'OGA', 'OPUS',
  'WMA', 'APE', 'WV', 'TTA', 'CAF', 'AC3', 'EAC3', 'DTS', 'MKA', 'AMR', 'AU', 'SND', 'RA', 'RAM', 'MID', 'MIDI',
  'MP4', 'M4V', 'MOV', 'MKV', 'WEBM', 'AVI', 'MPG', 'MPEG', 'M2V', 'TS', 'MTS', 'M2TS', 'VOB', 'WMV', 'ASF', 'FLV',
  'F4V', 'OGV', '3GP', '3G2', 'MXF', 'DIVX', 'DV',
] as const;

export type PageLabel = 'Search' | 'Charts' | 'Browser for files' | 'Transfers' | 'Rooms' | 'Messages' | 'Profile' | 'Admin';

export const NAV_ITEMS: ReadonlyArray<{ label: PageLabel; icon: string }> = [
  { label: 'Search', icon: '⌕' },
  { label: 'Charts', icon: '▥' },
  { label: 'Browser for files', icon: '▣' },
  { label: 'Transfers', icon: '⇅' },
  { label: 'Rooms', icon: '◉' },
  { label: 'Messages', icon: '✉' },
  { label: 'Profile', icon: '♙' },
];
export const ADMIN_NAV_ITEM = { label: 'Admin' as PageLabel, icon: '◆' };

export const SCANNER_VERSION = 6;
export const PRESENCE_WINDOW_MS = 180_000;
export const PAGE_SIZE = 1000;
export const SMALL_PAGE_SIZE = 500;
export const PUBLISH_BATCH_SMALL = 100;
export const PUBLISH_BATCH_LARGE = 1000;
export const PUBLISH_SMALL_LIMIT = 1000;
export const PUBLISH_TIMEOUT_MS = 20_000;
export const CATALOG_STORE_BATCH = 10_000;
export const MANIFEST_SAVE_EVERY = 25_000;
export const STATS_REPORT_EVERY = 10_000;

// Passwords: at least 8 characters; at most 72, the most the backend's
// password hash takes into account.
export const PASSWORD_MIN = 8;
export const PASSWORD_MAX = 72;

// Local-storage keys. What the pages keep for a member (search tabs,
// download folder, sync progress) lives under keys that end with the
// member's user id: the next member who signs in on this computer starts
// from their own.
export const THEME_KEY = 'slv-theme';
export const searchSessionKey = (userId: string) => `slv-search-session-v2:${userId}`;
export const downloadRootKey = (userId: string) => `slv-download-root:${userId}`;
export const syncProgressKey = (userId: string) => `slv-library-sync-progress:${userId}`;
// Where earlier versions kept the search tabs and the download folder for
// whoever was signed in: dropped unread at start-up, since whose they are
// cannot be told.
export const SHARED_STATE_KEYS = ['slv-search-session-v2', 'slv-download-root'];

// Window events.
export const EVENT_SYNC_NOW = 'slv-library-sync-now';
export const EVENT_SYNC_STATUS = 'slv-library-sync-status';
export const EVENT_INDEX_PROGRESS = 'slv-library-index-progress';
export const EVENT_FILE_SYNCED = 'slv-library-file-synced';
export const EVENT_CHARTS_UPDATED = 'slv-charts-updated';
export const EVENT_DOWNLOAD_ROOT_CHANGED = 'slv-download-root-changed';
