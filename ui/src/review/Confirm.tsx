import { useEffect, useId, useRef } from 'react';

interface Props {
  question: string;
  confirmLabel: string;
  /** The confirmed action runs: both choices wait, keeping the focus. */
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

/**
 * A question asked in place before something is replaced or deleted. It takes
 * the focus on its harmless choice and closes on Escape; the caller puts the
 * focus back where the question was asked from.
 */
export function Confirm({ question, confirmLabel, busy = false, onConfirm, onCancel }: Props) {
  const questionId = useId();
  const cancelButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    cancelButton.current?.focus();
  }, []);

  return (
    <div
      className="transcription-confirm document-confirm"
      role="alertdialog"
      aria-labelledby={questionId}
      onKeyDown={(event) => {
        if (event.key === 'Escape' && !busy) {
          event.preventDefault();
          onCancel();
        }
      }}
    >
      <p id={questionId}>{question}</p>
      <div className="transcription-confirm-actions">
        {/* aria-disabled rather than disabled: a disabled button drops the focus. */}
        <button
          type="button"
          className="button button-primary"
          aria-disabled={busy}
          onClick={() => {
            if (!busy) onConfirm();
          }}
        >
          {confirmLabel}
        </button>
        <button
          ref={cancelButton}
          type="button"
          className="button"
          aria-disabled={busy}
          onClick={() => {
            if (!busy) onCancel();
          }}
        >
          Annuler
        </button>
      </div>
    </div>
  );
}
