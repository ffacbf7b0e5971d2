// The texts that name a platform's own things: the computer, where the keys
// are kept, the keyboard shortcut, the speech engine. They are chosen here and
// nowhere else, so each build shows the words that are true on its system;
// every other text is written where it is shown.

/** Set by the build (vite.config.ts): true when the app is built for macOS. */
declare const __VARNEL_MACOS__: boolean;

export interface PlatformWords {
  /** Where the recording and the data stay, after "sur". */
  onThisComputer: string;
  /** Where the keys are kept, after "dans". */
  inKeyStore: string;
  /** The same place, after "de". */
  ofKeyStore: string;
  /** The keys of the start/stop shortcut, as shown under the main button. */
  recordingShortcut: string;
  /** The keys that bring the focus to the history's search, for screen readers (aria-keyshortcuts). */
  searchShortcutKeys: string;
  /** Title of the set-up step that installs the speech engine. */
  engineStepTitle: string;
  engineInstalled: string;
  installEngine: string;
  /** Start of the core's message when the engine was never installed. */
  engineNotInstalledStart: string;
  /** What the first-run guide says before the microphone is opened. */
  microphoneRequest: string;
  /** What to do when the system refused the microphone. */
  microphoneDenied: string;
}

export const macWords: PlatformWords = {
  onThisComputer: 'votre Mac',
  inKeyStore: 'le Trousseau',
  ofKeyStore: 'du Trousseau',
  recordingShortcut: '⌘ ⇧ R',
  searchShortcutKeys: 'Meta+F',
  engineStepTitle: 'Moteur de transcription (sidecar Python)',
  engineInstalled: '✓ Sidecar installé.',
  installEngine: 'Installer le sidecar',
  engineNotInstalledStart: 'Sidecar non installé',
  microphoneRequest:
    "Varnel Médical a besoin d'accéder au micro pour transcrire la consultation. macOS va vous demander votre accord — c'est normal et nécessaire.",
  microphoneDenied:
    'Autorisation refusée. Ouvrez Réglages système → Confidentialité & sécurité → Microphone et activez Varnel Médical, puis réessayez.',
};

export const linuxWords: PlatformWords = {
  onThisComputer: 'cet ordinateur',
  inKeyStore: 'le trousseau de clés du système',
  ofKeyStore: 'du trousseau de clés du système',
  recordingShortcut: 'Ctrl ⇧ R',
  searchShortcutKeys: 'Control+F',
  engineStepTitle: 'Moteur de transcription',
  engineInstalled: '✓ Moteur de transcription installé.',
  installEngine: 'Installer le moteur de transcription',
  engineNotInstalledStart: 'Moteur de transcription non installé',
  // No system prompt on Linux: the guide checks that the default input opens, as a recording opens it.
  microphoneRequest:
    "Varnel Médical a besoin d'accéder au micro pour transcrire la consultation. L'application vérifie que le micro par défaut de cet ordinateur s'ouvre bien — c'est normal et nécessaire.",
  microphoneDenied:
    "Autorisation refusée. Autorisez l'accès au micro pour Varnel Médical dans les paramètres de confidentialité du système, puis réessayez.",
};

export const words: PlatformWords = __VARNEL_MACOS__ ? macWords : linuxWords;
