// Counts downloads that became "completed" since the shell opened: a
// transfer counts once, when a later read sees it change to "completed"; one
// first seen already completed never counts. Reads may answer out of order
// (a timer's and a change's overlap): an older answer can show a counted
// transfer as still running, so a transfer never counts twice.
export class CompletedCounter {
  private known = new Map<string, string>();
  private counted = new Set<string>();
  private firstReadDone = false;

  // Takes one read of the member's received transfers; answers how many
  // completed since the previous read.
  observe(rows: Array<{ id: string; status: string }>): number {
    let count = 0;
    for (const row of rows) {
      const before = this.known.get(row.id);
      if (this.firstReadDone && row.status === 'completed' && before !== undefined && before !== 'completed' && !this.counted.has(row.id)) {
        this.counted.add(row.id);
        count += 1;
      }
      this.known.set(row.id, row.status);
    }
    this.firstReadDone = true;
    return count;
  }
}
