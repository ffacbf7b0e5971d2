// What the window shows, from the readiness the core reports.
import { invoke } from '../ipc';

/** Answer of `bootstrap_status`. */
export interface BootstrapStatus {
  sidecar_installed: boolean;
  llm_key_present: boolean;
  llm_provider: string;
}

export type RootScreen = 'nothing' | 'setup' | 'initialising' | 'guide' | 'working';

export function decideScreen(status: BootstrapStatus | null, runtimeReady: boolean, firstRunDone: boolean): RootScreen {
  if (status === null) return 'nothing';
  if (!runtimeReady) {
    return status.sidecar_installed && status.llm_key_present ? 'initialising' : 'setup';
  }
  return firstRunDone ? 'working' : 'guide';
}

export function fetchBootstrapStatus(): Promise<BootstrapStatus> {
  return invoke<BootstrapStatus>('bootstrap_status');
}
