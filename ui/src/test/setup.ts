import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// findBy… and waitFor retry until this limit: generous, so that a loaded
// machine slows the tests down without failing them.
configure({ asyncUtilTimeout: 15_000 });

afterEach(() => {
  cleanup();
});
