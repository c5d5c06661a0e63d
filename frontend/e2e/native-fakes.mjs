// Stand-ins for native commands whose subsystem is not part of the program
// yet (the command table answers "... is not available yet ..."). Each works
// on the real file system of the test, like the command it stands for; the
// harness uses one only while the real command is missing.
import fs from 'node:fs';
import path from 'node:path';

const MEDIA = new Set(
  ('wav wave bwf aiff aif aifc flac mp3 mp2 m4a aac alac ogg oga opus wma ape wv tta caf ac3 eac3 dts mka amr au snd ' +
    'ra ram mid midi mp4 m4v mov mkv webm avi mpg mpeg m2v ts mts m2ts vob wmv asf flv f4v ogv 3gp 3g2 mxf divx dv').split(' '),
);
const isMedia = (name) => MEDIA.has(path.extname(name).slice(1).toLowerCase());

function* walk(root) {
  const stack = [root];
  while (stack.length) {
    const folder = stack.pop();
    let entries;
    try {
      entries = fs.readdirSync(folder, { withFileTypes: true });
    } catch {
      continue;
    }
    for (const entry of entries) {
      const full = `${folder}/${entry.name}`;
      if (entry.isDirectory()) stack.push(full);
      else if (entry.isFile() && isMedia(entry.name)) yield full;
    }
  }
}

// Title and artist of an ID3v2.3 tag, as the generated fixtures carry them.
export function readId3(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.subarray(0, 3).toString('latin1') !== 'ID3') return null;
  const size = (bytes[6] << 21) | (bytes[7] << 14) | (bytes[8] << 7) | bytes[9];
  const tags = {};
  for (let at = 10; at + 10 <= 10 + size; ) {
    const id = bytes.subarray(at, at + 4).toString('latin1');
    const length = bytes.readUInt32BE(at + 4);
    if (!/^[A-Z0-9]{4}$/.test(id) || length === 0) break;
    tags[id] = bytes.subarray(at + 11, at + 10 + length).toString('latin1');
    at += 10 + length;
  }
  return tags;
}

export function createNativeFakes({ emit, invoke }) {
  const manifests = new Map();
  const catalogs = new Map();
  const stats = new Map();

  const fileRecord = (file) => {
    const stat = fs.statSync(file);
    return {
      path: file,
      fileName: path.basename(file),
      bytes: stat.size,
      modifiedAtMs: Math.floor(stat.mtimeMs),
      metadata: { title: null, artist: null, album: null, version: null, genre: null, year: null, bpm: null, musicalKey: null, comment: null, metadataSource: 'filename' },
    };
  };

  return {
    state: { manifests, catalogs, stats },
    commands: {
      p2p_count_media_files: ({ root }) => [...walk(root)].length,
      p2p_load_library_manifest: ({ userId }) => manifests.get(userId) ?? [],
      p2p_save_library_manifest: ({ userId, entries }) => {
        manifests.set(userId, entries);
        return null;
      },
      p2p_store_local_catalog: ({ userId, entries }) => {
        const stored = catalogs.get(userId) ?? new Map();
        for (const entry of entries) stored.set(`${entry.folderId}\n${entry.sourceRelativePath}`, entry);
        catalogs.set(userId, stored);
        return null;
      },
      p2p_store_local_folder_stats: ({ userId, stats: record }) => {
        stats.set(`${userId}\n${record.folderId}`, record);
        return null;
      },
      p2p_scan_folder_delta: async ({ root, scanId, userId, folderId }) => {
        if (!fs.existsSync(root)) throw new Error('La carpeta seleccionada no existe o no se puede leer.');
        // The manifest as the manifest commands keep it (real or stand-in).
        const manifest = await invoke('p2p_load_library_manifest', { userId });
        const known = new Map(
          manifest.filter((entry) => entry.folderId === folderId).map((entry) => [entry.sourceRelativePath, entry]),
        );
        const seen = new Set();
        let batch = [];
        let scanned = 0;
        const prefix = root.replace(/\/+$/, '');
        for (const file of walk(root)) {
          const record = fileRecord(file);
          const relative = file.slice(prefix.length + 1);
          seen.add(relative);
          scanned += 1;
          const entry = known.get(relative);
          if (!entry || !entry.available || entry.bytes !== record.bytes || entry.modifiedAtMs !== record.modifiedAtMs) batch.push(record);
          if (batch.length >= 200) {
            emit('slv-scan-batch', { scanId, files: batch });
            emit('slv-scan-progress', { scanId, scanned });
            batch = [];
          }
        }
        if (batch.length) emit('slv-scan-batch', { scanId, files: batch });
        emit('slv-scan-progress', { scanId, scanned });
        const removed = [...known.values()].filter((entry) => entry.available && !seen.has(entry.sourceRelativePath));
        return { total: scanned, skippedFiles: 0, removedRelativePaths: removed.map((entry) => entry.sourceRelativePath) };
      },
      p2p_read_media_metadata_batch: ({ paths }) =>
        paths.flatMap((file) => {
          if (!fs.existsSync(file)) return [];
          const tags = readId3(file);
          const record = fileRecord(file).metadata;
          if (tags) Object.assign(record, { title: tags.TIT2 ?? null, artist: tags.TPE1 ?? null, metadataSource: 'embedded:id3' });
          return [{ path: file, metadata: record }];
        }),
      p2p_validate_audio_path: ({ path: file }) => fs.realpathSync(file),
      set_transfer_badge: () => null,
      configure_background_presence: () => null,
      stop_background_presence: () => null,
      get_background_service_status: () => ({ connected: true, lastSuccessAt: Math.floor(Date.now() / 1000), lastError: null, autostartEnabled: false }),
      fetch_chart_sources: () => [],
    },
  };
}

// A small MP3 file with an ID3v2.3 tag (title, artist) and a few frames.
export function mp3WithTags({ title, artist }) {
  const frame = (id, text) => {
    const body = Buffer.concat([Buffer.from([0]), Buffer.from(text, 'latin1')]);
    const header = Buffer.alloc(10);
    header.write(id, 0, 'latin1');
    header.writeUInt32BE(body.length, 4);
    return Buffer.concat([header, body]);
  };
  const frames = Buffer.concat([frame('TIT2', title), frame('TPE1', artist)]);
  const size = frames.length;
  const header = Buffer.from([0x49, 0x44, 0x33, 3, 0, 0, (size >> 21) & 0x7f, (size >> 14) & 0x7f, (size >> 7) & 0x7f, size & 0x7f]);
  const audio = Buffer.alloc(417 * 2);
  for (let at = 0; at < audio.length; at += 417) audio.set([0xff, 0xfb, 0x90, 0x64], at);
  return Buffer.concat([header, frames, audio]);
}
