// A genre label guessed from a file's path below its folder.

const SEP = '[\\s_-]*';
const PATTERNS: Array<[RegExp, string]> = [
  [new RegExp(`\\bafro${SEP}house\\b`), 'Afro House'],
  [new RegExp(`\\blatin${SEP}house\\b`), 'Latin House'],
  [new RegExp(`\\btech${SEP}house\\b`), 'Tech House'],
  [new RegExp(`\\bmusica${SEP}tipica\\b|\\btipica\\b|\\bperico${SEP}ripiao\\b`), 'Música Típica'],
  [/\breggaeton\b/, 'Reggaetón'],
  [/\bmerengue\b/, 'Merengue'],
  [/\bbachata\b/, 'Bachata'],
  [/\bdembow\b/, 'Dembow'],
  [/\bguaracha\b/, 'Guaracha'],
  [/\bsalsa\b/, 'Salsa'],
  [/\bhouse\b/, 'House'],
];

export function guessGenreFromPath(relativePath: string): string | null {
  const text = relativePath.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
  for (const [pattern, label] of PATTERNS) {
    if (pattern.test(text)) return label;
  }
  return null;
}
