import { defineConfig } from 'vitest/config';

// The benchmarks of the page's own code, run by bench/run-transcript-check.sh.
export default defineConfig({
  root: `${import.meta.dirname}/..`,
  test: {
    include: ['bench/**/*.bench.ts'],
    environment: 'node',
  },
});
