/** Payload of "sidecar-install-progress". */
export interface InstallProgress {
  step: string;
  message: string;
}

/** Payload of "sidecar-install-failure", sent just before `install_sidecar` fails. */
export interface InstallDiagnosis {
  /** no_internet, index_unreachable, model_server_unreachable, disk_full, no_python, no_venv, … */
  kind: string;
  /** What happened, one French sentence. */
  title: string;
  /** What to do about it. */
  advice: string;
  /** The tools' own output. */
  details: string;
}

const STEP_LABELS: Record<string, string> = {
  CopySources: '1/6 Copie des sources',
  InstallPython: '2/6 Installation Python',
  CreateVenv: '3/6 Création du venv',
  InstallDeps: '4/6 Dépendances Python',
  DownloadModel: '5/6 Modèle de reconnaissance',
  SelfTest: '6/6 Essai du moteur',
  Done: 'Terminé',
};

/** French label of an installation step; an unknown step is shown by its name. */
export function installStepLabel(step: string): string {
  return Object.hasOwn(STEP_LABELS, step) ? STEP_LABELS[step] : step;
}
