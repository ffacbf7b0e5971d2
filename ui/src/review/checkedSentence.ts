import { Extension, type Editor } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';

import { sentenceAt } from './transcriptMatch';

/** A sentence of a section editor, by document positions. */
export interface EditorSentence {
  text: string;
  from: number;
  to: number;
  /** The caret's offset in `text`. */
  caret: number;
}

/** The check's verdict on a sentence: found, to check, not found. */
export type Verdict = 'found' | 'check' | 'not-found';

/** How the checked sentence is drawn, by its verdict. */
export interface SentenceMark {
  from: number;
  to: number;
  verdict: Verdict;
}

const VERDICT_CLASS: Record<Verdict, string> = {
  found: 'sentence-checked',
  check: 'sentence-checked sentence-to-verify',
  'not-found': 'sentence-checked sentence-not-found',
};

const key = new PluginKey<DecorationSet>('checkedSentence');

/**
 * Draws the sentence being checked against the transcript inside its
 * editor. Only a decoration: the text and the doctor's edits are untouched.
 */
export const CheckedSentence = Extension.create({
  name: 'checkedSentence',
  addProseMirrorPlugins() {
    return [
      new Plugin<DecorationSet>({
        key,
        state: {
          init: () => DecorationSet.empty,
          apply(transaction, set) {
            const mark = transaction.getMeta(key) as SentenceMark | null | undefined;
            if (mark === undefined) return set.map(transaction.mapping, transaction.doc);
            if (mark === null || mark.from >= mark.to || mark.to > transaction.doc.content.size) {
              return DecorationSet.empty;
            }
            return DecorationSet.create(transaction.doc, [
              Decoration.inline(mark.from, mark.to, { class: VERDICT_CLASS[mark.verdict] }),
            ]);
          },
        },
        props: {
          decorations: (state) => key.getState(state),
        },
      }),
    ];
  },
});

/** Shows `mark` in the editor, or nothing. */
export function showSentenceMark(editor: Editor, mark: SentenceMark | null) {
  if (editor.isDestroyed) return;
  editor.view.dispatch(editor.state.tr.setMeta(key, mark).setMeta('addToHistory', false));
}

/**
 * The sentence the doctor points at: the selected text when there is one,
 * else the sentence around the caret in its paragraph.
 */
export function sentenceOfSelection(editor: Editor): EditorSentence | null {
  const { selection, doc } = editor.state;
  if (!selection.empty) {
    const text = doc.textBetween(selection.from, selection.to, ' ', ' ');
    if (text.trim() !== '') return { text, from: selection.from, to: selection.to, caret: text.length };
  }
  const { $from } = selection;
  const block = $from.parent;
  if (!block.isTextblock) return null;
  // One character per position (a line break counts as one), so offsets in
  // this text are offsets in the paragraph.
  const text = block.textBetween(0, block.content.size, undefined, () => '\n');
  const span = sentenceAt(text, $from.parentOffset);
  if (span === null) return null;
  const start = $from.start();
  return {
    text: text.slice(span.start, span.end),
    from: start + span.start,
    to: start + span.end,
    caret: Math.min(Math.max($from.parentOffset - span.start, 0), span.end - span.start),
  };
}
