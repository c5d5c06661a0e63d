// Dotted version texts compared piece by piece; a piece that is not a number
// counts 0, a missing piece counts 0 ("1.0" equals "1", "2.0.0-beta" is 2.0.0).
export function compareVersions(a: string, b: string): number {
  const pieces = (text: string) =>
    text.split('.').map((piece) => {
      const value = Number(piece);
      return piece.trim() !== '' && Number.isFinite(value) ? value : 0;
    });
  const left = pieces(a);
  const right = pieces(b);
  for (let i = 0; i < Math.max(left.length, right.length); i += 1) {
    const difference = (left[i] ?? 0) - (right[i] ?? 0);
    if (difference !== 0) return difference;
  }
  return 0;
}
