import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { eventually, scriptCore } from '../test/fakeCore';
import { RetryFailedReport } from './RetryFailedReport';

vi.mock('../ipc', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../ipc')>();
  return { ...actual, invoke: vi.fn() };
});

const ID = '0b3c7a2e-6a55-4c8e-9d1f-2f4a1b6c8d90';
let core: ReturnType<typeof scriptCore>;

beforeEach(() => {
  core = scriptCore();
});

describe('RetryFailedReport', () => {
  it('shows the reason and queues the report again on "Réessayer"', async () => {
    core.answer('cr_failure', 'Requête refusée par le service (HTTP 400).');
    core.answer('retry_cr', null);
    const onRetried = vi.fn();
    render(<RetryFailedReport consultationId={ID} onRetried={onRetried} />);

    expect(await screen.findByTestId('retry-failed-reason')).toHaveTextContent(
      'Requête refusée par le service (HTTP 400).',
    );
    expect(screen.getByText('Échec')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Réessayer' }));

    expect(await screen.findByTestId('retry-failed-queued')).toBeInTheDocument();
    expect(core.calls('retry_cr')).toEqual([['retry_cr', { consultationId: ID }]]);
    expect(onRetried).toHaveBeenCalledTimes(1);
    expect(screen.queryByTestId('retry-failed-report')).not.toBeInTheDocument();
  });

  it('keeps the button and shows the error when the retry fails', async () => {
    core.answer('cr_failure', 'Transcript vide : rien à rédiger.');
    core.answer('retry_cr', new Error('database is locked'));
    render(<RetryFailedReport consultationId={ID} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Réessayer' }));
    expect(await screen.findByText('database is locked')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Réessayer' })).toBeEnabled();
  });

  it.each([{ answer: null }, { answer: new Error('hors service') }])(
    'renders nothing without a failure ($answer)',
    async ({ answer }) => {
      core.answer('cr_failure', answer);
      const { container } = render(<RetryFailedReport consultationId={ID} />);
      await eventually(() => expect(core.calls('cr_failure')).toHaveLength(1));
      expect(container).toBeEmptyDOMElement();
    },
  );
});
