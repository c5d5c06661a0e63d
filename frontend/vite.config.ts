// Builds the front end into one entry page, one script and one style sheet
// (plus the font files), which the native build compresses into the
// executable. The backend's address and publishable key come from the build
// settings through the environment (see CMakeLists.txt).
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
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
    setupFiles: ['src/testing/setup.ts'],
  },
});
