/** Where the doctor's corrections of one text stand. */
export type SaveState =
  | { kind: 'clean' }
  | { kind: 'pending' }
  | { kind: 'saving' }
  | { kind: 'saved' }
  | { kind: 'failed'; text: string };

export function SaveStatus({ state, testId = 'save-status' }: { state: SaveState; testId?: string }) {
  let text = '';
  if (state.kind === 'pending') text = 'Modifications non enregistrées';
  if (state.kind === 'saving') text = 'Enregistrement…';
  if (state.kind === 'saved') text = 'Corrections enregistrées';
  if (state.kind === 'failed') text = `Corrections non enregistrées : ${state.text}`;
  return (
    <span className={state.kind === 'failed' ? 'save-status save-status-failed' : 'save-status'} role="status" data-testid={testId}>
      {text}
    </span>
  );
}

export function unsaved(failure: string): string {
  return `Vos corrections n'ont pas pu être enregistrées : ${failure}`;
}
