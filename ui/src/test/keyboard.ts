// What a keyboard or screen-reader user meets on a screen: every control that
// Tab reaches, in order, with the name a screen reader announces.
import { computeAccessibleName } from 'dom-accessibility-api';
import { expect } from 'vitest';

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]',
  '[contenteditable="true"]',
].join(',');

export interface Stop {
  role: string;
  name: string;
}

/** The Tab stops of `root` in document order (positive tabindex is refused). */
export function tabStops(root: ParentNode = document.body): Stop[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)]
    .filter((element) => element.tabIndex >= 0 && !element.closest('[hidden],[aria-hidden="true"]'))
    .map((element) => {
      expect(element.tabIndex, `tabindex above 0 on ${element.outerHTML.slice(0, 80)}`).toBeLessThanOrEqual(0);
      return { role: element.getAttribute('role') ?? element.tagName.toLowerCase(), name: computeAccessibleName(element).trim() };
    });
}

/** Fails naming every control that a screen reader would announce without a name. */
export function expectEveryStopNamed(root: ParentNode = document.body): Stop[] {
  const stops = tabStops(root);
  expect(stops.filter((stop) => stop.name === '')).toEqual([]);
  return stops;
}
