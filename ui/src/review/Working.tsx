// The animated dots shown while the model writes, with their words beside
// them for sight and for screen readers.
export function Working({ label }: { label: string }) {
  return (
    <span className="working" role="status" aria-label={label}>
      <span className="dots" aria-hidden="true">
        <span />
        <span />
        <span />
      </span>
      <span className="working-label" aria-hidden="true">
        {label}
      </span>
    </span>
  );
}
