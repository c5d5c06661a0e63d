// Items gathered and handed on together, at most once per period: for
// events that come far faster than a page can render (a download reports
// every 16 KiB), so that a burst costs one render instead of one each.
export interface Batcher<T> {
  push(item: T): void;
  // Drops what is gathered; nothing more is handed on.
  stop(): void;
}

// `deliver` gets every pushed item once, in order, `periodMs` after the
// first item of its batch.
export function batchEvery<T>(periodMs: number, deliver: (items: T[]) => void): Batcher<T> {
  let items: T[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;
  const flush = () => {
    timer = null;
    const batch = items;
    items = [];
    deliver(batch);
  };
  return {
    push(item) {
      if (stopped) return;
      items.push(item);
      timer ??= setTimeout(flush, periodMs);
    },
    stop() {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      items = [];
    },
  };
}
