// The practice's documents shipped with the program (resources/legal): the
// core renders them for the report service in use and the system's browser
// shows them, ready to print.
import { invoke } from '../ipc';

export type DocumentName = 'affichette-patient' | 'registre-traitement' | 'aipd';

/** Opens the document in the browser; rejects with a French sentence. */
export function openDocument(name: DocumentName): Promise<string> {
  return invoke<string>('open_document', { name });
}
