/** A report as the core returns it (`get_cr`, `generate_cr`, `regenerate_section`). */
export interface CompteRendu {
  motif: string;
  antecedents: string;
  hma: string;
  examen: string;
  conclusion_plan: string;
}

export type SectionKey = keyof CompteRendu;

export const SECTIONS: ReadonlyArray<{ key: SectionKey; title: string }> = [
  { key: 'motif', title: 'Motif de consultation' },
  { key: 'antecedents', title: 'Antécédents' },
  { key: 'hma', title: 'Symptômes du patient' },
  { key: 'examen', title: 'Examen clinique' },
  { key: 'conclusion_plan', title: 'Conclusion & plan' },
];

/** Paragraphs of a section text: split at every run of two or more line feeds. */
export function paragraphsOf(text: string): string[] {
  return text.split(/\n{2,}/);
}
