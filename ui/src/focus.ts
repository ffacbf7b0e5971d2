import { useEffect, useRef } from 'react';

/**
 * A view's title takes the focus when the view opens with the focus nowhere:
 * the control that opened it (a stopped recording's button, a history row,
 * "Retour") went away with the previous view, and a keyboard or a screen
 * reader carries on from the title rather than from the top of the page.
 * The title needs tabIndex={-1}.
 */
export function useTitleFocus<T extends HTMLElement>() {
  const title = useRef<T>(null);
  useEffect(() => {
    const active = document.activeElement;
    if (active === null || active === document.body) title.current?.focus({ preventScroll: true });
  }, []);
  return title;
}
