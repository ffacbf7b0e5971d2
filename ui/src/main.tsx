import '@fontsource-variable/fraunces';
import '@fontsource-variable/manrope';
import '@fontsource-variable/jetbrains-mono';
import './styles.css';

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { App } from './App';

const root = document.getElementById('root');
if (!root) throw new Error('élément #root absent de index.html');

createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
