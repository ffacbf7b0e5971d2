import type { Editor } from '@tiptap/core';

import { paragraphsOf } from './report';

function escapeEntities(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

/**
 * Editor content for a section text: one paragraph per run of text between
 * blank lines. Only `&`, `<` and `>` are escaped, so the text can never become
 * markup. Line feeds inside a paragraph are plain white space in a report's
 * section; with `keepLines` (letters and the patient's sheet, whose
 * signature block and lists are line by line) each is a line break, which
 * `sectionTextOf` gives back as it was.
 */
export function editorHtmlOf(text: string, { keepLines = false }: { keepLines?: boolean } = {}): string {
  return paragraphsOf(text)
    .map((paragraph) => `<p>${keepLines ? paragraph.split('\n').map(escapeEntities).join('<br>') : escapeEntities(paragraph)}</p>`)
    .join('');
}

/**
 * The section text of an editor: plain text, its paragraphs (list items and
 * quotes included) separated by one blank line. Only text blocks count, so a
 * list does not add blank lines of its own around its items.
 */
export function sectionTextOf(editor: Editor): string {
  const blocks: string[] = [];
  editor.state.doc.descendants((node) => {
    if (!node.isTextblock) return true;
    blocks.push(
      node.textBetween(0, node.content.size, undefined, (leaf) => (leaf.type.name === 'hardBreak' ? '\n' : '')),
    );
    return false;
  });
  return blocks.join('\n\n');
}
