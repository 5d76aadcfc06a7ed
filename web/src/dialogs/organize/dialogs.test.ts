import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { OrganizationPlan, ScanProgress, ScanSummary } from '../../bridge';
import type { ModalDialogProps } from '../../components';
import { initialScanProgress } from '../../root/rootState';
import { OrganizationDialog, type OrganizationDialogProps } from './OrganizationDialog';
import { ScanDialog, type ScanDialogProps } from './ScanDialog';

// The real frame draws the dialogs; the props it received are kept so a test
// can press its closing gestures (close button, Escape and backdrop all call
// the frame's onClose).
const frames = vi.hoisted(() => ({ last: null as ModalDialogProps | null }));
vi.mock('../../components', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../../components')>();
  return {
    ...actual,
    ModalDialog: (props: ModalDialogProps) => {
      frames.last = props;
      return actual.ModalDialog(props);
    },
  };
});

beforeEach(() => {
  frames.last = null;
});

// What the close button, Escape and a press on the backdrop do.
function pressFrameClose(): void {
  if (frames.last === null) throw new Error('no frame was drawn');
  frames.last.onClose();
}

const noop = () => {};

const plan = (moves: number, conflicts: string[] = []): OrganizationPlan => ({
  destinationPath: 'D:\\Rangement',
  moves: Array.from({ length: moves }, (_, i) => ({
    itemId: i + 1,
    itemName: `facture-${i + 1}.pdf`,
    sourcePath: `C:\\Inbox\\facture-${i + 1}.pdf`,
    destinationPath: `D:\\Rangement\\Factures\\2024\\facture-${i + 1}.pdf`,
    relativeFolder: 'Factures\\2024',
  })),
  skippedFolders: 0,
  skippedUnavailable: 0,
  conflicts,
});

const organization = (props: Partial<OrganizationDialogProps>) =>
  renderToStaticMarkup(createElement(OrganizationDialog, { open: true, plan: null, busy: false, onConfirm: noop, onClose: noop, ...props }));

const scan = (props: Partial<ScanDialogProps>) =>
  renderToStaticMarkup(createElement(ScanDialog, { open: true, progress: null, summary: null, cancelling: false, onCancel: noop, onClose: noop, ...props }));

// The footer's buttons in order, with their disabled state.
const footerButtons = (html: string) =>
  [...(html.split('class="modal-footer"')[1] ?? '').matchAll(/<button([^>]*)>(.*?)<\/button>/g)].map(([, attributes = '', content = '']) => ({
    text: content.replace(/<[^>]+>/g, ''),
    disabled: / disabled=""/.test(attributes),
  }));

describe('organisation dialog markup', () => {
  it('draws nothing while closed', () => {
    expect(organization({ open: false, plan: plan(2) })).toBe('');
  });

  it('has a title and an empty body without a plan', () => {
    const html = organization({});
    expect(html).toContain('Ranger les fichiers automatiquement');
    expect(html).toContain('max-width:760px');
    expect(html).not.toContain('organize-body');
    expect(footerButtons(html)).toEqual([
      { text: 'Annuler', disabled: false },
      { text: 'Déplacer 0 fichier(s)', disabled: true },
    ]);
  });

  it('lists moves with the source path as the name’s tooltip and no destination path', () => {
    const html = organization({ plan: plan(13) });
    expect(html.match(/class="organize-move"/g)).toHaveLength(12);
    expect(html).toContain('title="C:\\Inbox\\facture-1.pdf"><bdi class="isolated-name">facture-1.pdf</bdi></span>');
    expect(html).toContain('title="Factures\\2024"><bdi class="isolated-name">Factures\\2024</bdi></span>');
    expect(html).not.toContain('D:\\Rangement\\Factures');
    expect(html).toContain('>+1</li>');
    expect(html).not.toContain('organize-conflicts');
    expect(footerButtons(html)).toEqual([
      { text: 'Annuler', disabled: false },
      { text: 'Déplacer 13 fichier(s)', disabled: false },
    ]);
  });

  it('shows the conflicts and refuses to confirm', () => {
    const clashes = Array.from({ length: 7 }, (_, i) => `clash-${i + 1}`);
    const html = organization({ plan: plan(2, clashes) });
    expect(html).toContain('7 conflit(s) à résoudre avant le déplacement');
    expect(html).toContain('<li>clash-5</li>');
    expect(html).not.toContain('clash-6');
    expect(footerButtons(html)[1]).toEqual({ text: 'Déplacer 2 fichier(s)', disabled: true });
  });

  it('says there is nothing to move', () => {
    expect(organization({ plan: plan(0) })).toContain('Aucun fichier disponible à déplacer.');
  });

  it('while moving: both buttons disabled, the loader shown, the closing gestures ignored', () => {
    let closed = 0;
    const html = organization({ plan: plan(3), busy: true, onClose: () => (closed += 1) });
    expect(footerButtons(html)).toEqual([
      { text: 'Annuler', disabled: true },
      { text: 'Déplacer 3 fichier(s)', disabled: true },
    ]);
    expect(html).toContain('animate-spin');
    expect(html).not.toContain('lucide-folder-tree');
    pressFrameClose();
    expect(closed).toBe(0);
  });

  it('when idle the closing gestures close', () => {
    let closed = 0;
    const html = organization({ plan: plan(3), onClose: () => (closed += 1) });
    expect(html).not.toContain('animate-spin');
    pressFrameClose();
    expect(closed).toBe(1);
  });
});

const progress = (extra: Partial<ScanProgress> = {}): ScanProgress => ({
  ...initialScanProgress('a1b2c3d4-0000-4000-8000-000000000001'),
  ...extra,
});

const summary = (cancelled: boolean): ScanSummary => ({
  scanId: 'a1b2c3d4-0000-4000-8000-000000000001',
  discovered: 9,
  processed: 9,
  added: 4,
  duplicates: 3,
  ignored: 1,
  errors: 1,
  cancelled,
  issues: [{ code: 'io', displayPath: 'C:\\secret.txt', message: 'Lecture impossible.' }],
});

describe('scan dialog markup', () => {
  it('running from the start: nothing found yet, a sweeping bar and no announced value', () => {
    const html = scan({ progress: progress() });
    expect(html).toContain('Analyse du dossier…');
    expect(html).toContain('max-width:520px');
    expect(html).toContain('0 élément(s) trouvé(s)');
    expect(html).toContain('class="progress-bar is-indeterminate"');
    expect(html).toContain('width:30%');
    expect(html).toMatch(/role="progressbar"/);
    expect(html).not.toContain('aria-valuenow');
    expect(html).toContain('scan-loader');
    expect(footerButtons(html)).toEqual([{ text: 'Annuler l’analyse', disabled: false }]);
  });

  it('running with counts announces the percentage', () => {
    const html = scan({ progress: progress({ phase: 'indexing', discovered: 3, processed: 2, currentDisplayName: 'photo.jpg' }) });
    expect(html).toContain('2 / 3');
    expect(html).toContain('class="progress-bar"');
    expect(html).toContain('aria-valuenow="67"');
    expect(html).toContain('width:67%');
    expect(html).toContain('photo.jpg');
  });

  it('running: the closing gestures do nothing; a cancellation asked disables the button', () => {
    let closed = 0;
    const html = scan({ progress: progress(), cancelling: true, onClose: () => (closed += 1) });
    pressFrameClose();
    expect(closed).toBe(0);
    expect(footerButtons(html)).toEqual([{ text: 'Annuler l’analyse', disabled: true }]);
  });

  it.each([
    [false, 'La bibliothèque est à jour.', 'lucide-circle-check'],
    [true, 'Analyse annulée.', 'lucide-octagon-x'],
  ])('summary (cancelled %s): tiles, outcome, a close button that closes', (cancelled, outcome, icon) => {
    let closed = 0;
    const html = scan({ progress: progress(), summary: summary(cancelled), onClose: () => (closed += 1) });
    expect(html).toContain('Analyse terminée');
    expect(html).toContain('4 ajoutés, 3 déjà présents, 1 ignorés, 1 erreurs.');
    expect([...html.matchAll(/scan-tile-value">(\d+)<\/span><span class="scan-tile-label">([^<]+)</g)].map((m) => `${m[1]} ${m[2]}`)).toEqual([
      '4 Ajoutés',
      '3 Présents',
      '1 Ignorés',
      '1 Erreurs',
    ]);
    expect(html).toContain(outcome);
    expect(html).toContain(icon);
    // Issues are not listed, nor the bar of the finished scan.
    expect(html).not.toContain('Lecture impossible.');
    expect(html).not.toContain('progressbar');
    expect(footerButtons(html)).toEqual([{ text: 'Fermer', disabled: false }]);
    pressFrameClose();
    expect(closed).toBe(1);
  });
});
