import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [react()],
  // The page is served from varnel://app/, so every asset URL must be relative.
  base: './',
  // The platform the app is built for picks the words of src/words.ts.
  define: { __VARNEL_MACOS__: JSON.stringify(process.platform === 'darwin') },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The CSP allows data: for images only: fonts and everything else must
    // stay separate files, never inlined as data: URLs.
    assetsInlineLimit: 0,
    // No inline module-preload polyfill: WebKitGTK supports modulepreload.
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    restoreMocks: true,
    // A test waits on conditions; this only ends one that hangs.
    testTimeout: 60_000,
  },
});
