// Builds the front end into one entry page, one style sheet, the font files
// and its scripts, which the native build compresses into the executable. The
// entry script holds only what the first screen needs; the backend client,
// the shell with its pages and the workers are scripts of their own, loaded
// from the application's own origin once that screen is up. The backend's
// address and publishable key come from the build settings through the
// environment (see CMakeLists.txt).
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  base: '/',
  publicDir: false,
  envPrefix: 'SELVRAS_',
  build: {
    outDir: process.env.SELVRAS_WEB_OUT_DIR || 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
    cssCodeSplit: false,
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
    setupFiles: ['src/testing/setup.ts'],
  },
});
