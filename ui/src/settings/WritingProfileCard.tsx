import { useEffect, useId, useRef, useState } from 'react';

import { invoke } from '../ipc';
import { messageOf } from '../storage';

/** `get_writing_profile` / `set_writing_profile`: "" for what is not set. */
export interface WritingProfile {
  preferences: string;
  signatureName: string;
  signatureTitle: string;
  signatureRpps: string;
  signatureAddress: string;
  signaturePhone: string;
}

/** The most the preferences may hold, in characters (Unicode code points, as the core counts). */
export const PREFERENCES_LIMIT = 1000;

const EMPTY: WritingProfile = {
  preferences: '',
  signatureName: '',
  signatureTitle: '',
  signatureRpps: '',
  signatureAddress: '',
  signaturePhone: '',
};

/** Characters as the core counts them: an emoji or an accented letter is one. */
export function characterCount(text: string): number {
  return [...text].length;
}

/** "1 000", grouped the French way with a no-break space. */
function grouped(value: number): string {
  return String(value).replace(/\B(?=(\d{3})+(?!\d))/g, '\u00a0');
}

/** "n / 1 000 caractères". */
export function countLine(text: string): string {
  return `${grouped(characterCount(text))} / ${grouped(PREFERENCES_LIMIT)} caractères`;
}

type Message = { kind: 'ok' | 'error'; text: string };

/**
 * "Mes préférences de rédaction": the doctor's writing habits, applied to
 * every text the model writes, and the signature block put under letters.
 */
export function WritingProfileCard() {
  const [profile, setProfile] = useState<WritingProfile>(EMPTY);
  // Nothing is saved before the stored profile is read: an empty form would wipe it.
  const [loaded, setLoaded] = useState(false);
  const [loadFailure, setLoadFailure] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  const live = useRef(true);
  const ids = {
    preferences: useId(),
    help: useId(),
    count: useId(),
    name: useId(),
    title: useId(),
    titleHelp: useId(),
    rpps: useId(),
    rppsHelp: useId(),
    address: useId(),
    phone: useId(),
    signatureHelp: useId(),
  };

  useEffect(() => {
    live.current = true;
    invoke<WritingProfile>('get_writing_profile', {}).then(
      (stored) => {
        if (!live.current) return;
        setProfile({ ...EMPTY, ...stored });
        setLoaded(true);
      },
      (failure) => {
        console.error('get_writing_profile failed:', failure);
        if (live.current) setLoadFailure(messageOf(failure));
      },
    );
    return () => {
      live.current = false;
    };
  }, []);

  const change = (patch: Partial<WritingProfile>) => {
    setProfile((current) => ({ ...current, ...patch }));
    setMessage((shown) => (shown?.kind === 'ok' ? null : shown));
  };

  const save = async () => {
    if (!loaded || saving) return;
    setSaving(true);
    setMessage(null);
    try {
      const stored = await invoke<WritingProfile>('set_writing_profile', { ...profile });
      if (!live.current) return;
      setProfile({ ...EMPTY, ...stored });
      setMessage({ kind: 'ok', text: 'Préférences de rédaction enregistrées.' });
    } catch (failure) {
      // What was typed stays, for the doctor to correct.
      if (live.current) setMessage({ kind: 'error', text: messageOf(failure) });
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const over = characterCount(profile.preferences) > PREFERENCES_LIMIT;

  return (
    <section className="card writing-profile" aria-labelledby="writing-heading" data-testid="writing-profile">
      <h2 id="writing-heading">Mes préférences de rédaction</h2>
      {loadFailure !== null && (
        <p className="settings-warning" role="alert">
          Vos préférences n'ont pas pu être lues : {loadFailure}
        </p>
      )}
      <form
        className="writing-form"
        noValidate
        aria-busy={saving}
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <div className="field">
          <label htmlFor={ids.preferences}>Mes préférences de rédaction</label>
          <p id={ids.help} className="field-help">
            Appliquées au compte-rendu, à ses régénérations, aux courriers et aux consignes. Par exemple : « TA en
            mmHg, pas de phrase sur le consentement ».
          </p>
          <textarea
            id={ids.preferences}
            rows={4}
            value={profile.preferences}
            aria-describedby={`${ids.help} ${ids.count}`}
            aria-invalid={over}
            onChange={(event) => change({ preferences: event.target.value })}
          />
          <p id={ids.count} className={over ? 'field-count field-count-over' : 'field-count'} data-testid="preferences-count">
            {countLine(profile.preferences)}
          </p>
        </div>

        <fieldset className="signature">
          <legend className="card-subheading">Bloc de signature des courriers</legend>
          <p id={ids.signatureHelp} className="field-help">
            Ajouté tel quel à la fin de chaque courrier, et en tête des documents imprimés ; il n'est jamais envoyé au
            service de rédaction.
          </p>
          <div className="field">
            <label htmlFor={ids.name}>Nom</label>
            <input
              id={ids.name}
              type="text"
              autoComplete="name"
              value={profile.signatureName}
              onChange={(event) => change({ signatureName: event.target.value })}
            />
          </div>
          <div className="field">
            <label htmlFor={ids.title}>Titre</label>
            <input
              id={ids.title}
              type="text"
              aria-describedby={ids.titleHelp}
              value={profile.signatureTitle}
              onChange={(event) => change({ signatureTitle: event.target.value })}
            />
            <p id={ids.titleHelp} className="field-help">
              Par exemple : Médecin généraliste
            </p>
          </div>
          <div className="field">
            <label htmlFor={ids.rpps}>Numéro RPPS</label>
            <input
              id={ids.rpps}
              type="text"
              inputMode="numeric"
              autoComplete="off"
              aria-describedby={ids.rppsHelp}
              value={profile.signatureRpps}
              onChange={(event) => change({ signatureRpps: event.target.value })}
            />
            <p id={ids.rppsHelp} className="field-help">
              11 chiffres
            </p>
          </div>
          <div className="field">
            <label htmlFor={ids.address}>Adresse du cabinet</label>
            <textarea
              id={ids.address}
              rows={3}
              autoComplete="street-address"
              value={profile.signatureAddress}
              onChange={(event) => change({ signatureAddress: event.target.value })}
            />
          </div>
          <div className="field">
            <label htmlFor={ids.phone}>Téléphone</label>
            <input
              id={ids.phone}
              type="tel"
              autoComplete="tel"
              value={profile.signaturePhone}
              onChange={(event) => change({ signaturePhone: event.target.value })}
            />
          </div>
        </fieldset>

        <div className="card-actions writing-actions">
          {/* aria-disabled while saving: a disabled button drops the focus. */}
          <button type="submit" className="button button-primary" disabled={!loaded} aria-disabled={saving}>
            Enregistrer
          </button>
          <span className="writing-saved" role="status" data-testid="writing-saved">
            {message?.kind === 'ok' ? message.text : ''}
          </span>
        </div>
        {message?.kind === 'error' && (
          <p className="settings-warning writing-error" role="alert" data-testid="writing-error">
            {message.text}
          </p>
        )}
      </form>
    </section>
  );
}
