import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The build output is embedded into the executable; CMake passes --outDir.
export default defineConfig(({ mode }) => ({
  plugins: [svelte()],
  build: {
    outDir: 'build',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  // Component tests mount Svelte's browser build.
  resolve: mode === 'test' ? { conditions: ['browser'] } : undefined,
  test: {
    // A test file that needs no DOM says `// @vitest-environment node` on its first line and
    // starts without building a jsdom document.
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // CI runs these beside the other test programs on two cores: a component test that renders and
    // waits may take longer than vitest's default 5 s there without anything being wrong.
    testTimeout: 20000,
  },
}));
