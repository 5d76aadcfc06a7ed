import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppRoot } from './AppRoot';
import { connectSettingsSource } from './i18n';
import { settingsStore } from './stores';
import './theme/theme.css';
import './styles.css';

const rootElement = document.getElementById('root');
if (!rootElement) throw new Error('Korvane root element is missing.');

// Language and theme follow the stored settings; hooks bind to their source
// when they first render, so this comes before the first render.
connectSettingsSource(settingsStore);

createRoot(rootElement).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
