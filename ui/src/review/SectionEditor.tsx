import { EditorContent } from '@tiptap/react';
import { useId, useState, type KeyboardEvent } from 'react';

import type { EditorSentence, SentenceMark } from './checkedSentence';
import { Chevron } from './Chevron';
import { useCheckedEditor } from './useCheckedEditor';
import { Working } from './Working';

interface Props {
  title: string;
  text: string;
  regenerating: boolean;
  /** Called with the section's new text after every edit of the doctor. */
  onEdit: (text: string) => void;
  /** The hint is absent when the field was left empty. */
  onRegenerate: (hint: string | undefined) => void;
  /** Called with the sentence the doctor selects or puts the caret in. */
  onSentence?: (sentence: EditorSentence) => void;
  /** The checked sentence of this section, as found in the transcript or not. */
  sentenceMark?: SentenceMark | null;
}

export function SectionEditor({ title, text, regenerating, onEdit, onRegenerate, onSentence, sentenceMark = null }: Props) {
  const [open, setOpen] = useState(true);
  const [hintShown, setHintShown] = useState(false);
  const [hint, setHint] = useState('');
  const bodyId = useId();
  const editor = useCheckedEditor({ label: title, text, editable: !regenerating, onEdit, onSentence, sentenceMark });

  const launch = () => {
    const typed = hint.trim();
    onRegenerate(typed === '' ? undefined : typed);
    setHint('');
    setHintShown(false);
  };

  const onHintKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      launch();
    } else if (event.key === 'Escape') {
      setHintShown(false);
    }
  };

  return (
    <section className="report-section section-block" aria-label={title}>
      <div className="section-header">
        <h3 className="section-title">
          <button
            type="button"
            className="section-toggle"
            aria-expanded={open}
            aria-controls={bodyId}
            onClick={() => setOpen((value) => !value)}
          >
            <Chevron open={open} />
            {title}
          </button>
        </h3>
        {regenerating ? (
          <Working label="régénération" />
        ) : (
          <button
            type="button"
            className="regenerate-link"
            title="Régénérer cette section"
            aria-label={`régénérer « ${title} »`}
            aria-expanded={hintShown}
            onClick={() => setHintShown((value) => !value)}
          >
            régénérer
          </button>
        )}
      </div>
      {open && hintShown && !regenerating && (
        <div className="hint-row">
          <input
            type="text"
            value={hint}
            placeholder="indice optionnel — ex : ajouter TA 140/85"
            aria-label={`Indice pour régénérer « ${title} »`}
            onChange={(event) => setHint(event.target.value)}
            onKeyDown={onHintKey}
            autoFocus
          />
          <button type="button" className="button button-small" aria-label={`Lancer « ${title} »`} onClick={launch}>
            Lancer
          </button>
        </div>
      )}
      <div id={bodyId} className="section-body" hidden={!open}>
        <EditorContent editor={editor} />
      </div>
    </section>
  );
}
