// Pieces the pages share: reading a backend list page by page, and a counter
// that orders overlapping reads so only the newest one changes the page.
import { useRef } from 'react';

export interface PageAnswer<T> {
  data: T[] | null;
  error: unknown;
}

// Reads pages of `size` rows until a page comes back shorter. `shown` sees
// the rows read so far after each page; answering false stops the reading
// (a newer read took over). An error ends the reading; the rows read before
// it are kept.
export async function readPages<T>(
  fetchPage: (offset: number, size: number) => PromiseLike<PageAnswer<T>>,
  size: number,
  shown?: (rows: T[]) => boolean,
): Promise<{ rows: T[]; error: unknown; stopped: boolean }> {
  const rows: T[] = [];
  for (let offset = 0; ; offset += size) {
    let answer: PageAnswer<T>;
    try {
      answer = await fetchPage(offset, size);
    } catch (error) {
      answer = { data: null, error };
    }
    if (answer.error) return { rows, error: answer.error, stopped: false };
    const page = Array.isArray(answer.data) ? answer.data : [];
    rows.push(...page);
    if (shown && !shown(rows)) return { rows, error: null, stopped: true };
    if (page.length < size) return { rows, error: null, stopped: false };
  }
}

// Each call of `next` starts a request and answers a test that is true while
// that request is still the newest.
export function useRequestCounter() {
  const counter = useRef(0);
  return {
    next(): () => boolean {
      counter.current += 1;
      const mine = counter.current;
      return () => counter.current === mine;
    },
    bump() {
      counter.current += 1;
    },
  };
}
