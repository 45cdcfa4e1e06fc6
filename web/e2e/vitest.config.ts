import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import { limit } from './limits';

export default defineConfig({
  root: fileURLToPath(new URL('..', import.meta.url)),
  test: {
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    testTimeout: limit(90_000),
    hookTimeout: limit(60_000),
    // One browser, and daemons on their own ports: the files run one after another.
    fileParallelism: false,
  },
});
