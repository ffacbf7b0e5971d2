import StarterKit from '@tiptap/starter-kit';
import { useEditor } from '@tiptap/react';
import { useEffect, useRef } from 'react';

import { CheckedSentence, sentenceOfSelection, showSentenceMark, type EditorSentence, type SentenceMark } from './checkedSentence';
import { editorHtmlOf, sectionTextOf } from './editorText';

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

export interface CheckedEditorOptions {
  /** The editor's accessible name. */
  label: string;
  text: string;
  /** False while the model rewrites the text: typing in it now would be lost. */
  editable: boolean;
  /** Called with the new text after every edit of the doctor. */
  onEdit: (text: string) => void;
  /** Called with the sentence the doctor selects or puts the caret in. */
  onSentence?: (sentence: EditorSentence) => void;
  /** The checked sentence of this text, as found in the transcript or not. */
  sentenceMark?: SentenceMark | null;
  onBlur?: () => void;
  /** Single line feeds are line breaks (letters, the patient's sheet), not white space. */
  keepLines?: boolean;
}

/**
 * A plain-text editor (paragraphs at blank lines, never markup) whose
 * sentence under the caret is checked against the transcript.
 */
export function useCheckedEditor({ label, text, editable, onEdit, onSentence, sentenceMark = null, onBlur, keepLines = false }: CheckedEditorOptions) {
  const onEditRef = useRef(onEdit);
  onEditRef.current = onEdit;
  const onSentenceRef = useRef(onSentence);
  onSentenceRef.current = onSentence;
  const onBlurRef = useRef(onBlur);
  onBlurRef.current = onBlur;

  const editor = useEditor({
    extensions: EXTENSIONS,
    content: editorHtmlOf(text, { keepLines }),
    editorProps: {
      attributes: {
        class: 'section-editor',
        role: 'textbox',
        'aria-multiline': 'true',
        'aria-label': label,
      },
    },
    onUpdate: ({ editor: changed }) => onEditRef.current(sectionTextOf(changed)),
    onFocus: ({ editor: focused }) => {
      const sentence = sentenceOfSelection(focused);
      if (sentence !== null) onSentenceRef.current?.(sentence);
    },
    onBlur: () => onBlurRef.current?.(),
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
      editor.commands.setContent(editorHtmlOf(text, { keepLines }), { emitUpdate: false });
    }
  }, [editor, text]);

  useEffect(() => {
    if (editor && !editor.isDestroyed) editor.setEditable(editable, false);
  }, [editor, editable]);

  return editor;
}
