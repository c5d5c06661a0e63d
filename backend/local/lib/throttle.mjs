// Slows down repeated failures of one kind of attempt (a sign-in) per key (an
// account, an address). After `free` failures in a row, every further
// attempt must wait: `firstWaitMs` after the last failure, doubling with each
// further failure up to `maxWaitMs`. A success clears the key; a key without
// a failure for `forgetMs` starts afresh. At most `maxKeys` keys are kept
// (the ones that failed last).

export class FailureThrottle {
  constructor({ free, firstWaitMs, maxWaitMs, forgetMs = 15 * 60_000, maxKeys = 10_000, now = Date.now }) {
    Object.assign(this, { free, firstWaitMs, maxWaitMs, forgetMs, maxKeys, now });
    this.entries = new Map();
  }

  // Milliseconds until `key` may try again; 0 when it may now.
  waitFor(key) {
    const entry = this.entries.get(key);
    if (!entry) return 0;
    const now = this.now();
    if (now - entry.lastFailureAt >= this.forgetMs) {
      this.entries.delete(key);
      return 0;
    }
    if (entry.failures < this.free) return 0;
    const wait = Math.min(this.maxWaitMs, this.firstWaitMs * 2 ** (entry.failures - this.free));
    return Math.max(0, entry.lastFailureAt + wait - now);
  }

  failed(key) {
    const now = this.now();
    const entry = this.entries.get(key);
    const failures = entry && now - entry.lastFailureAt < this.forgetMs ? entry.failures + 1 : 1;
    // Re-inserted, so the map's order is the order of the last failures.
    this.entries.delete(key);
    this.entries.set(key, { failures, lastFailureAt: now });
    if (this.entries.size > this.maxKeys) this.entries.delete(this.entries.keys().next().value);
  }

  succeeded(key) {
    this.entries.delete(key);
  }
}
