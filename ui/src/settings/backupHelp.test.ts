import { describe, expect, it } from 'vitest';

import { backupHelp } from './backupHelp';

describe('backup help', () => {
  it("explains a backup that this installation's key cannot open, in French first", () => {
    const help = backupHelp(
      'Vérification de la sauvegarde impossible — clé incompatible ou fichier corrompu: file is not a database',
    );
    expect(help).toContain("Ce fichier n'a pas été créé par cette installation");
    expect(help).toContain('phrase de récupération');
  });

  it('says nothing of an error it does not know', () => {
    expect(backupHelp('Import refusé : autre chose')).toBeNull();
  });
});
