import { useEffect, useState } from 'react';

import { invoke } from '../ipc';

/**
 * A sentence the core has to say once at start-up (a restore not applied, an
 * update put back), read from `command`; null when it has nothing to say.
 * The setter lets the view close it.
 */
export function useCoreNotice(command: string) {
  const [notice, setNotice] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    invoke<string | null>(command).then(
      (text) => {
        if (live && typeof text === 'string') setNotice(text);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [command]);
  return [notice, setNotice] as const;
}
