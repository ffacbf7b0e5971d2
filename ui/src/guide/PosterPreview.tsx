// The patient poster as the guide shows it. Its text is the text of the
// shipped poster (resources/legal/affichette-patient.html); a test compares
// the two, so change both together.

const blank = { display: 'inline-block', minWidth: '14em', borderBottom: '1px dotted currentColor' } as const;

export function PosterPreview({ provider }: { provider: string }) {
  return (
    <figure className="poster" aria-label="Aperçu de l'affichette" data-testid="poster-preview">
      <h3>Information patient — Assistant de rédaction par IA</h3>
      <p>Votre médecin utilise un outil informatique qui aide à la rédaction du compte-rendu de la consultation.</p>
      <ul>
        <li>
          La consultation n'est enregistrée et transcrite par écrit qu'avec votre accord. Vous pouvez refuser ou
          demander l'arrêt à tout moment, sans aucune conséquence sur vos soins.
        </li>
        <li>
          L'enregistrement audio ne quitte jamais l'ordinateur du médecin : il y est chiffré, puis effacé 3 jours après
          la consultation, une fois la transcription terminée.
        </li>
        <li>
          {provider === 'azure'
            ? 'Seule la transcription écrite est envoyée, de façon chiffrée, au service de rédaction Azure OpenAI (Microsoft), le temps de structurer le compte-rendu.'
            : 'Seule la transcription écrite est envoyée, de façon chiffrée, au service de rédaction OVH AI Endpoints (OVHcloud), hébergé en France, le temps de structurer le compte-rendu.'}
        </li>
        <li>
          La transcription écrite est effacée 30 jours après la consultation, une fois le compte-rendu validé par le
          médecin. Le compte-rendu est conservé avec votre dossier jusqu'à ce que le médecin le supprime.
        </li>
      </ul>
      <p>
        Vous pouvez demander l'accès à votre compte-rendu, sa rectification ou sa suppression, et vous opposer à
        l'enregistrement. Vous pouvez aussi adresser une réclamation à la CNIL (www.cnil.fr).
      </p>
      <p>
        Pour exercer vos droits, adressez-vous au cabinet : <span style={blank}>{'\u00a0'}</span>
      </p>
    </figure>
  );
}
