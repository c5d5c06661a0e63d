// Data the shell keeps fresh two ways at once: a timer and a realtime
// channel whose change notifications trigger the same reload.
import { useEffect } from 'react';

import { env } from '../core/env';

export interface ChannelTable {
  table: string;
  event?: '*' | 'INSERT' | 'UPDATE' | 'DELETE';
  filter?: string;
}

export function useLiveReload(
  reload: () => void,
  periodMs: number,
  channelName: string | null,
  tables: ChannelTable[],
  deps: unknown[],
) {
  useEffect(() => {
    reload();
    const timer = window.setInterval(reload, periodMs);
    let channel: ReturnType<typeof env.backend.channel> | null = null;
    if (channelName) {
      channel = env.backend.channel(channelName);
      for (const { table, event = '*', filter } of tables) {
        channel = channel.on(
          'postgres_changes' as never,
          { event, schema: 'public', table, ...(filter ? { filter } : {}) } as never,
          reload as never,
        );
      }
      channel.subscribe();
    }
    return () => {
      window.clearInterval(timer);
      if (channel) void env.backend.removeChannel(channel);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}
