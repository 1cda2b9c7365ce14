/// <reference types="vitest/config" />
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The build output is embedded into the desktop application, which serves it
// under quorsel://app/ in a web engine that is Chromium 102: the script and
// the style sheet are built for that engine. Everything is referenced by
// absolute path.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'chrome102',
    cssTarget: 'chrome102',
    // One script and one style sheet; nothing inlined as data URLs, so the
    // page's Content-Security-Policy can stay strict.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}', 'lint/**/*.test.js'],
    setupFiles: ['src/test/setup.ts'],
    // The suites share the machine with builds: waits are generous, they end
    // as soon as what they wait for is there. The longest cases walk every
    // page, which on a machine busy with other suites takes well over half
    // a minute; the limit only stops a case that hangs.
    testTimeout: 180_000,
  },
});
