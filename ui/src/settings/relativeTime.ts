const shortDate = new Intl.DateTimeFormat('fr-FR', { dateStyle: 'short' });

/** "Dernière sauvegarde": how long ago the stored export time is. */
export function relativeExportTime(stored: string | null, now: Date): string {
  if (stored === null) return 'jamais';
  const when = new Date(stored);
  if (Number.isNaN(when.getTime())) return 'jamais';
  const minutes = Math.floor((now.getTime() - when.getTime()) / 60_000);
  if (minutes < 1) return "à l'instant";
  if (minutes < 60) return `il y a ${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `il y a ${hours} h`;
  const days = Math.floor(hours / 24);
  if (days === 1) return 'hier';
  if (days < 30) return `il y a ${days} jours`;
  return shortDate.format(when);
}
