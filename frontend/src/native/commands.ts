// The records the native commands answer and take (camelCase, as the command
// table writes them).

export interface MediaMetadata {
  title?: string | null;
  artist?: string | null;
  album?: string | null;
  version?: string | null;
  genre?: string | null;
  year?: number | null;
  bpm?: number | null;
  musicalKey?: string | null;
  comment?: string | null;
  metadataSource: string;
}

export interface LocalAudioFile {
  path: string;
  fileName: string;
  bytes: number;
  modifiedAtMs: number;
  metadata: MediaMetadata;
}

export interface LibraryManifestEntry {
  trackId: string;
  folderId: string;
  sourceRelativePath: string;
  bytes: number;
  modifiedAtMs: number;
  genre: string | null;
  available: boolean;
  offered: boolean;
  scannerVersion: number;
}

export interface LocalCatalogEntry {
  folderId: string;
  sourceRelativePath: string;
  file: LocalAudioFile;
  catalogState: string;
}

export interface LocalFolderStats {
  folderId: string;
  discovered: number;
  indexed: number;
  ready: number;
  revision: number;
  state: 'scanning' | 'cataloging' | 'ready';
}

export interface DeltaScanSummary {
  total: number;
  skippedFiles: number;
  removedRelativePaths: string[];
}

export interface ScanBatch {
  scanId: string;
  files: LocalAudioFile[];
}

export interface ScanProgress {
  scanId: string;
  scanned: number;
}

export interface MediaMetadataItem {
  path: string;
  metadata: MediaMetadata;
}

export interface P2pStartStatus {
  endpointId: string;
  maxWaiting: number;
  maxActive: number;
}

export interface SharedFileTicket {
  ticket: string;
  fileName: string;
  bytes: number;
  blake3: string;
}

export interface DownloadedFile {
  path: string;
  bytes: number;
  sha256: string;
  blake3: string;
}

export interface TransferProgress {
  transferId: string;
  phase: 'queued' | 'downloading' | 'verifying' | 'completed' | 'cancelled';
  receivedBytes: number;
  totalBytes: number | null;
  waiting: number;
  active: number;
}

export interface BackgroundServiceStatus {
  connected: boolean;
  lastSuccessAt: number;
  lastError: string | null;
  autostartEnabled: boolean;
}

export interface SessionTokens {
  accessToken: string;
  refreshToken: string;
}

export interface ChartEntry {
  genre: string;
  rank: number;
  title: string;
  artist: string;
  sourceName: string;
  sourceUrl: string;
  sourceItemId: string;
  imageUrl: string | null;
  publishedAt: string | null;
}
