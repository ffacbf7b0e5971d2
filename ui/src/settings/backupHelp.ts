// Plain-French help shown next to the core's technical backup errors.

import { words } from '../words';

const HELP: ReadonlyArray<{ prefix: string; help: string }> = [
  {
    prefix: 'VACUUM INTO export',
    help: "La copie n'a pas pu être écrite : le disque choisi est peut-être plein ou le dossier protégé en écriture. Choisissez un autre emplacement.",
  },
  {
    prefix: 'create export',
    help: "Le dossier choisi n'accepte pas de nouveau fichier. Choisissez un autre emplacement.",
  },
  {
    prefix: 'replace export target',
    help: 'Le fichier existant n’a pas pu être remplacé. Choisissez un autre nom ou un autre dossier.',
  },
  {
    prefix: 'sync export',
    help: "La copie n'a pas pu être enregistrée jusqu'au bout sur le disque. Vérifiez le disque et réessayez.",
  },
  {
    prefix: 'copy source to .imported',
    help: "Le fichier n'a pas pu être copié dans le dossier de l'application : il n'y a peut-être plus assez de place sur cet ordinateur.",
  },
  {
    prefix: 'set SQLCipher key on source',
    help: `Ce fichier n'a pas été créé par cette installation (la clé ${words.ofKeyStore} est différente) ou il est endommagé.`,
  },
  {
    prefix: 'Vérification de la sauvegarde impossible',
    help: `Ce fichier n'a pas été créé par cette installation (la clé ${words.ofKeyStore} est différente) ou il est endommagé. Une sauvegarde faite sur un autre ordinateur ne s'ouvre ici que si elle a été exportée avec une phrase de récupération.`,
  },
  {
    prefix: 'open source for validation',
    help: "Le fichier choisi n'a pas pu être ouvert. Vérifiez qu'il est toujours accessible.",
  },
];

/** An explanation for a known technical error text, or null. */
export function backupHelp(error: string): string | null {
  return HELP.find(({ prefix }) => error.startsWith(prefix))?.help ?? null;
}
