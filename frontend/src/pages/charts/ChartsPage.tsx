// "Charts": the public charts that the chart worker stores, Dominican charts
// first, one genre at a time; any entry opens a file search.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { EVENT_CHARTS_UPDATED } from '../../core/constants';
import { env } from '../../core/env';
import { readPages, type PageAnswer } from '../paging';
import type { PageProps } from '../types';
import {
  ALL_VIEW,
  CHART_PAGE_SIZE,
  chartGenreChips,
  chartGenreLabel,
  chartSearchText,
  chartSourceLabel,
  chartViewRows,
  DOMINICAN_VIEW,
  type ChartRow,
} from './charts';

export function ChartsPage({ requestSearch }: PageProps) {
  const [entries, setEntries] = useState<ChartRow[]>([]);
  const [view, setView] = useState(DOMINICAN_VIEW);
  const [loading, setLoading] = useState(true);
  const running = useRef(false);
  const again = useRef(false);
  const mounted = useRef(true);

  const readChartEntries = async () => {
    const { rows, error } = await readPages<ChartRow>(
      (offset, size) =>
        env.backend
          .from('chart_entries')
          .select('*')
          .order('source_name', { ascending: true })
          .order('rank', { ascending: true })
          .range(offset, offset + size - 1) as unknown as PromiseLike<PageAnswer<ChartRow>>,
      CHART_PAGE_SIZE,
    );
    if (error) console.error('No se pudieron cargar todos los charts', error);
    if (mounted.current) setEntries(rows);
  };

  // Reloads are coalesced: replacing the charts reports one change per row,
  // so triggers that arrive while a read runs make one more read after it,
  // which sees everything they announced.
  const loadChartEntries = useCallback(async () => {
    if (running.current) {
      again.current = true;
      return;
    }
    running.current = true;
    setLoading(true);
    try {
      do {
        again.current = false;
        await readChartEntries();
      } while (again.current && mounted.current);
    } finally {
      running.current = false;
      if (mounted.current) setLoading(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    mounted.current = true;
    void loadChartEntries();
    const reload = () => void loadChartEntries();
    window.addEventListener(EVENT_CHARTS_UPDATED, reload);
    const channel = env.backend
      .channel('charts-module-live')
      .on('postgres_changes' as never, { event: '*', schema: 'public', table: 'chart_entries' } as never, reload as never)
      .subscribe();
    return () => {
      mounted.current = false;
      window.removeEventListener(EVENT_CHARTS_UPDATED, reload);
      void env.backend.removeChannel(channel);
    };
  }, [loadChartEntries]);

  const chips = useMemo(() => chartGenreChips(entries), [entries]);
  const shown = useMemo(() => chartViewRows(entries, view), [entries, view]);

  return (
    <section className="page charts-page">
      <header className="page-head charts-head">
        <div>
          <p className="eyebrow">MÓDULO INDEPENDIENTE · REPÚBLICA DOMINICANA PRIMERO</p>
          <h1>Charts</h1>
          <p>Tendencias para DJs latinos separadas completamente de la búsqueda de archivos.</p>
        </div>
        <div className="head-figure">
          <strong>{entries.length}</strong>
          <span>entradas actualizadas</span>
        </div>
      </header>

      <div className="charts-module panel">
        <header className="workbench-head">
          <div>
            <p className="eyebrow">CHARTS PARA DJS LATINOS</p>
            <h1>Top 100 República Dominicana y música latina</h1>
            <p className="charts-note">República Dominicana aparece primero; después Caribe, Latinoamérica y fuentes globales.</p>
          </div>
        </header>

        {entries.length === 0 ? (
          <p className="charts-empty">
            {loading ? 'Actualizando charts…' : 'Los charts reales aparecerán en este módulo cuando se actualice la fuente.'}
          </p>
        ) : (
          <>
            <div className="chip-row chart-chips">
              {[DOMINICAN_VIEW, ALL_VIEW, ...chips].map((name) => (
                <button
                  key={name}
                  type="button"
                  className={`chip${name === DOMINICAN_VIEW ? ' chip-dominican' : ''}${name === view ? ' active' : ''}`}
                  aria-pressed={name === view}
                  onClick={() => setView(name)}
                >
                  {name === DOMINICAN_VIEW ? `🇩🇴 ${name}` : name}
                </button>
              ))}
            </div>
            {shown.length === 0 ? (
              <p className="charts-empty">Todavía no hay entradas actualizadas para {view}.</p>
            ) : (
              <div className="chart-scroll">
                <table className="chart-table">
                  <thead>
                    <tr>
                      <th>#</th>
                      <th>Canción</th>
                      <th>Género</th>
                      <th>Fuente</th>
                      <th>Acción</th>
                    </tr>
                  </thead>
                  <tbody>
                    {shown.map((entry) => (
                      <tr key={entry.id}>
                        <td>
                          <strong>{entry.rank}</strong>
                        </td>
                        <td>
                          <strong>{entry.title}</strong>
                          <small>{entry.artist}</small>
                        </td>
                        <td>{chartGenreLabel(entry.genre)}</td>
                        <td>
                          {chartSourceLabel(entry.source_name)}
                          <br />
                          <small>{entry.fetched_at ? new Date(entry.fetched_at).toLocaleDateString() : 'Actualizado'}</small>
                        </td>
                        <td>
                          <button type="button" className="secondary small" onClick={() => requestSearch(chartSearchText(entry))}>
                            ⌕ Buscar archivo
                          </button>
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            )}
          </>
        )}
      </div>
    </section>
  );
}
