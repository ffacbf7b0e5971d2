import StarterKit from '@tiptap/starter-kit';
import { EditorContent, useEditor } from '@tiptap/react';
import { useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';

import { CheckedSentence, sentenceOfSelection, showSentenceMark, type EditorSentence, type SentenceMark } from './checkedSentence';
import { editorHtmlOf, sectionTextOf } from './editorText';
import { Working } from './Working';
import { Chevron } from './Chevron';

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

// Plain text is all that is read back: headings and code blocks would be lost
// on the way, and a trailing empty paragraph would add a blank line.
const EXTENSIONS = [
  StarterKit.configure({
    heading: false,
    codeBlock: false,
    trailingNode: false,
    link: { openOnClick: false },
  }),
  CheckedSentence,
];

export function SectionEditor({ title, text, regenerating, onEdit, onRegenerate, onSentence, sentenceMark = null }: Props) {
  const [open, setOpen] = useState(true);
  const [hintShown, setHintShown] = useState(false);
  const [hint, setHint] = useState('');
  const bodyId = useId();
  const onEditRef = useRef(onEdit);
  onEditRef.current = onEdit;
  const onSentenceRef = useRef(onSentence);
  onSentenceRef.current = onSentence;

  const editor = useEditor({
    extensions: EXTENSIONS,
    content: editorHtmlOf(text),
    editorProps: {
      attributes: {
        class: 'section-editor',
        role: 'textbox',
        'aria-multiline': 'true',
        'aria-label': title,
      },
    },
    onUpdate: ({ editor: changed }) => onEditRef.current(sectionTextOf(changed)),
    onFocus: ({ editor: focused }) => {
      const sentence = sentenceOfSelection(focused);
      if (sentence !== null) onSentenceRef.current?.(sentence);
    },
    // A text rebuilt from outside moves the selection too; only the doctor's
    // moves (clicks, arrows, typing, selecting) count.
    onSelectionUpdate: ({ editor: moved, transaction }) => {
      if (transaction.getMeta('preventUpdate')) return;
      const sentence = sentenceOfSelection(moved);
      if (sentence !== null) onSentenceRef.current?.(sentence);
    },
  });

  const markFrom = sentenceMark?.from;
  const markTo = sentenceMark?.to;
  const markVerdict = sentenceMark?.verdict;
  useEffect(() => {
    if (!editor || editor.isDestroyed) return;
    showSentenceMark(
      editor,
      markFrom === undefined || markTo === undefined || markVerdict === undefined
        ? null
        : { from: markFrom, to: markTo, verdict: markVerdict },
    );
  }, [editor, markFrom, markTo, markVerdict]);

  // A text that comes from outside (a load, a regeneration) rebuilds the
  // content; that is not the doctor's edit, so no update is emitted.
  useEffect(() => {
    if (!editor || editor.isDestroyed) return;
    if (sectionTextOf(editor) !== text) {
      editor.commands.setContent(editorHtmlOf(text), { emitUpdate: false });
    }
  }, [editor, text]);

  // The model rewrites this section: typing in it now would be lost.
  useEffect(() => {
    if (editor && !editor.isDestroyed) editor.setEditable(!regenerating, false);
  }, [editor, regenerating]);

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
