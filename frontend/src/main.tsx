import './styles/fonts.css';
import './styles/app.css';

import { createRoot } from 'react-dom/client';

import { SHARED_STATE_KEYS, THEME_KEY } from './core/constants';
import { AppRoot } from './root/AppRoot';

// Start-up marks (the benchmark reads them): the script is evaluated here.
performance.mark('slv-main');
// The theme is set before the first render, so the page never flashes.
document.documentElement.dataset.theme = localStorage.getItem(THEME_KEY) === 'dark' ? 'dark' : 'light';
for (const key of SHARED_STATE_KEYS) localStorage.removeItem(key);

createRoot(document.getElementById('root')!).render(<AppRoot />);
