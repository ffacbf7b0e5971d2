import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { scriptCore } from '../test/fakeCore';
import { ReviewScreen } from './ReviewScreen';

vi.mock('../ipc', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../ipc')>();
  return { ...actual, invoke: vi.fn() };
});

let core: ReturnType<typeof scriptCore>;

beforeEach(() => {
  core = scriptCore();
});

describe('ReviewScreen (read only)', () => {
  it('shows the five sections in order, paragraphs split at blank lines, text never as markup', async () => {
    core.answer('get_cr', {
      conclusion_plan: 'Repos',
      motif: 'Toux',
      antecedents: 'HTA\n\n\nDiabète\nde type 2',
      hma: '<b>fièvre</b> & frissons',
      examen: '',
    });
    render(<ReviewScreen consultationId="c1" onBack={vi.fn()} />);
    const antecedents = await screen.findByRole('region', { name: 'Antécédents' });
    const sections = [...document.querySelectorAll('.report-section')];
    expect(sections.map((section) => section.getAttribute('aria-label'))).toEqual([
      'Motif de consultation',
      'Antécédents',
      'Symptômes du patient',
      'Examen clinique',
      'Conclusion & plan',
    ]);
    expect([...antecedents.querySelectorAll('p')].map((p) => p.textContent)).toEqual(['HTA', 'Diabète\nde type 2']);
    expect(screen.getByText('<b>fièvre</b> & frissons')).toBeInTheDocument();
    expect(core.invokeMock).toHaveBeenCalledWith('get_cr', { consultationId: 'c1' });
  });

  it.each([
    { answer: null, shown: "Aucun compte-rendu n'a encore été rédigé pour cette consultation." },
    { answer: new Error('consultation introuvable'), shown: 'consultation introuvable' },
  ])('says so when there is no report to show ($shown)', async ({ answer, shown }) => {
    core.answer('get_cr', answer);
    const onBack = vi.fn();
    render(<ReviewScreen consultationId="c1" onBack={onBack} />);
    expect(await screen.findByText(shown)).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: /Retour/ }));
    expect(onBack).toHaveBeenCalledTimes(1);
  });
});
