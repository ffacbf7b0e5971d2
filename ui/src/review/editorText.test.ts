import { Editor } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { afterEach, describe, expect, it } from 'vitest';

import { editorHtmlOf, sectionTextOf } from './editorText';

let editor: Editor | null = null;

afterEach(() => {
  editor?.destroy();
  editor = null;
});

function roundTrip(text: string): { back: string; element: HTMLElement } {
  const element = document.createElement('div');
  editor = new Editor({ element, extensions: [StarterKit.configure({ heading: false, codeBlock: false })], content: editorHtmlOf(text, { keepLines: true }) });
  return { back: sectionTextOf(editor), element };
}

describe('a letter or the patient’s sheet in the editor and back', () => {
  it.each([
    ['paragraphs', 'Cher confrère, chère consœur,\n\nJe vous adresse ce patient.'],
    ['a signature block, line by line', 'Bien confraternellement.\n\nDr Claire Varnel\nMédecin généraliste\nRPPS : 10101010101'],
    ['the lines of a patient’s list', 'À faire :\n- Buvez souvent.\n- Revenez dans huit jours.'],
    ['markup, as text', 'Note <b>importante</b> & <img src=x onerror="alert(1)">'],
  ])('keeps %s as written', (_, text) => {
    const { back, element } = roundTrip(text);
    expect(back).toBe(text);
    expect(element.querySelector('b, img')).toBeNull();
  });
});
