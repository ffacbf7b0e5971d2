/** The arrow of a fold toggle: points right when folded, down when open. */
export function Chevron({ open }: { open: boolean }) {
  return (
    <svg
      className={open ? 'chevron chevron-open' : 'chevron'}
      viewBox="0 0 16 16"
      width="14"
      height="14"
      aria-hidden="true"
      focusable="false"
    >
      <path d="M6 3.5 10.5 8 6 12.5" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" />
    </svg>
  );
}
