// What the core knows of the installed speech engine (`engine_status`), and
// how the screens say it.
import { invoke } from '../ipc';

export type ModelVariant = 'standard' | 'light';

export interface EngineStatus {
  installed: boolean;
  model: { variant: ModelVariant; repo: string; commit: string } | null;
  /** The installation's self-test; null for an engine installed without one. */
  self_test: { seconds_per_second: number; audio_seconds: number; slower_than_speech: boolean } | null;
  /** This build names a lighter French model that can replace the standard one. */
  light_model_available: boolean;
}

export function fetchEngineStatus(): Promise<EngineStatus> {
  return invoke<EngineStatus>('engine_status');
}

/** Seconds with a decimal comma: one decimal, two below a tenth ("0,3", "1,8", "0,04"). */
export function frenchSeconds(value: number): string {
  const digits = value > 0 && value < 0.05 ? 2 : 1;
  return value.toFixed(digits).replace('.', ',');
}

export function readinessText(secondsPerSecond: number): string {
  return `Moteur prêt · ${frenchSeconds(secondsPerSecond)} s de calcul par seconde de parole`;
}

export const SLOW_MACHINE_TEXT =
  "Cet ordinateur calcule plus lentement que la parole : pendant une consultation, la transcription prendra du retard et se terminera quelques minutes après l'arrêt de l'enregistrement.";

export const LIGHT_MODEL_OFFER =
  'Un modèle de reconnaissance plus léger peut le remplacer : plus rapide, un peu moins précis.';

export function modelLabel(variant: ModelVariant): string {
  return variant === 'light' ? 'modèle léger' : 'modèle standard';
}
