import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The shell embeds exactly the page, one stylesheet and one script bundle, and
// computes the policy hash of that one script: nothing may be split, inlined
// into the page or copied from a public folder.
export default defineConfig({
  plugins: [react()],
  publicDir: false,
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: true },
  },
  test: {
    include: ['src/**/*.test.ts'],
    // A file that needs a DOM opts in on its first line: // @vitest-environment happy-dom
    environment: 'node',
  },
});
