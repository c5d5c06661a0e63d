import type { ChartEntry } from '../native/commands';

export interface ChartEntryItem {
  genre: string;
  rank: number;
  title: string;
  artist: string;
  source_name: string;
  source_url: string;
  source_item_id: string;
  image_url: string | null;
  published_at: string | null;
}

// Native entries first, then the edge function's; a repeated source and item
// keeps its first position and takes the later values.
export function mergeChartEntries(native: ChartEntry[], edge: ChartEntry[]): ChartEntry[] {
  const merged = new Map<string, ChartEntry>();
  for (const entry of [...native, ...edge]) merged.set(`${entry.sourceName}:${entry.sourceItemId}`, entry);
  return [...merged.values()];
}

export function chartEntryItem(entry: ChartEntry): ChartEntryItem {
  return {
    genre: entry.genre,
    rank: entry.rank,
    title: entry.title,
    artist: entry.artist,
    source_name: entry.sourceName,
    source_url: entry.sourceUrl,
    source_item_id: entry.sourceItemId,
    image_url: entry.imageUrl,
    published_at: entry.publishedAt,
  };
}
