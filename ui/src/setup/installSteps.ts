/** Payload of "sidecar-install-progress". */
export interface InstallProgress {
  step: string;
  message: string;
}

const STEP_LABELS: Record<string, string> = {
  CopySources: '1/4 Copie des sources',
  InstallPython: '2/4 Installation Python',
  CreateVenv: '3/4 Création du venv',
  InstallDeps: '4/4 Dépendances Python',
  Done: 'Terminé',
};

/** French label of an installation step; an unknown step is shown by its name. */
export function installStepLabel(step: string): string {
  return Object.hasOwn(STEP_LABELS, step) ? STEP_LABELS[step] : step;
}
