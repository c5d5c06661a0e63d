// The charts page's views of the stored chart rows, as pure functions.
import { FEATURED_GENRES } from '../../core/constants';

export interface ChartRow {
  id: string;
  rank: number | string;
  title: string | null;
  artist: string | null;
  genre: string | null;
  source_name: string | null;
  fetched_at?: string | null;
}

export const DOMINICAN_VIEW = 'Top 100 República Dominicana';
export const ALL_VIEW = 'Todos';
export const CHART_PAGE_SIZE = 1000;
const SEARCH_TEXT_LIMIT = 200;

const contains = (text: string | null | undefined, needle: string) => (text ?? '').toLowerCase().includes(needle.toLowerCase());
const containsAny = (text: string | null | undefined, needles: string[]) => needles.some((needle) => contains(text, needle));

const DOMINICAN_SOURCES = ['Apple Music DO', 'Spotify Top 50 DO', 'Santo Domingo', 'República Dominicana'];
// "Todos" puts these first; the Spotify list sorts with the other sources.
const FIRST_GROUP_SOURCES = ['Apple Music DO', 'Santo Domingo', 'República Dominicana'];

export function chartGenreLabel(genre: string | null | undefined): string {
  if (genre === 'Música Típica') return 'Típico';
  if (!genre) return 'General';
  return genre;
}

export function chartSourceLabel(source: string | null | undefined): string {
  if (contains(source, 'Apple Music DO')) return 'Apple Music · República Dominicana';
  if (contains(source, 'Apple Music MX')) return 'Apple Music · México';
  if (contains(source, 'Spotify Top 50 DO')) return 'Spotify · República Dominicana';
  return source || 'Fuente musical';
}

// The eleven featured genres always, then the other labels in code order.
export function chartGenreChips(entries: ChartRow[]): string[] {
  const featured: readonly string[] = FEATURED_GENRES;
  const extra = new Set<string>();
  for (const entry of entries) {
    const label = chartGenreLabel(entry.genre);
    if (!featured.includes(label)) extra.add(label);
  }
  return [...featured, ...[...extra].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))];
}

export function chartViewRows(entries: ChartRow[], view: string): ChartRow[] {
  if (view === DOMINICAN_VIEW) return entries.filter((entry) => containsAny(entry.source_name, DOMINICAN_SOURCES));
  if (view === ALL_VIEW) {
    const collator = new Intl.Collator();
    const group = (entry: ChartRow) => (containsAny(entry.source_name, FIRST_GROUP_SOURCES) ? 0 : 1);
    return [...entries].sort(
      (a, b) =>
        group(a) - group(b) ||
        collator.compare(a.source_name ?? '', b.source_name ?? '') ||
        Number(a.rank) - Number(b.rank),
    );
  }
  return entries.filter((entry) => chartGenreLabel(entry.genre) === view);
}

// The text a chart row searches for: title and artist, blanks left out.
export function chartSearchText(entry: Pick<ChartRow, 'title' | 'artist'>): string {
  return [entry.title, entry.artist]
    .filter((part): part is string => typeof part === 'string' && part.trim() !== '')
    .join(' ')
    .slice(0, SEARCH_TEXT_LIMIT);
}
