import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';

import { HomePage } from './home/HomePage';
import { followReachability } from './home/StatusPills';
import { invoke } from './ipc';
import { coreMicrophone, type Microphone } from './microphone';
import { decideScreen, fetchBootstrapStatus, type BootstrapStatus } from './root/readiness';
import { InitialisingScreen } from './root/InitialisingScreen';
import { RestoreNotice } from './root/RestoreNotice';
import { UpdateBanner } from './root/UpdateBanner';
import { appVersion } from './shell';
import { FIRST_RUN_KEY, isFirstRunDone, messageOf, writeItem } from './storage';

// Screens other than the home page are loaded when first opened, so that
// the script of a start stays small: the review carries the editor (most of
// the script); settings, set-up and the first-run guide are seldom seen.
const ReviewScreen = lazy(() => import('./review/ReviewScreen').then((module) => ({ default: module.ReviewScreen })));
const SettingsScreen = lazy(() => import('./settings/SettingsScreen').then((module) => ({ default: module.SettingsScreen })));
const SetupScreen = lazy(() => import('./setup/SetupScreen').then((module) => ({ default: module.SetupScreen })));
const FirstRunGuide = lazy(() => import('./guide/FirstRunGuide').then((module) => ({ default: module.FirstRunGuide })));

export type View = { name: 'consultation' } | { name: 'review'; consultationId: string; stopFailure?: string | null } | { name: 'settings' };

interface Props {
  microphone?: Microphone;
}

export function App({ microphone = coreMicrophone }: Props) {
  const [status, setStatus] = useState<BootstrapStatus | null>(null);
  const [runtimeReady, setRuntimeReady] = useState(false);
  const [initError, setInitError] = useState<string | null>(null);
  const [firstRunDone, setFirstRunDone] = useState(isFirstRunDone);
  const [view, setView] = useState<View>({ name: 'consultation' });
  const [version, setVersion] = useState<string | null>(null);
  const initRunning = useRef(false);

  const refreshStatus = useCallback(async () => {
    try {
      setStatus(await fetchBootstrapStatus());
    } catch {
      // The last known status stays (none at start: nothing is shown).
    }
  }, []);

  useEffect(() => {
    void refreshStatus();
    appVersion().then(setVersion, () => setVersion(null));
    followReachability();
  }, [refreshStatus]);

  const runInit = useCallback(async () => {
    if (initRunning.current) return;
    initRunning.current = true;
    setInitError(null);
    try {
      await invoke<null>('init_runtime');
      setRuntimeReady(true);
    } catch (error) {
      console.error('init_runtime auto-call failed:', error);
      setInitError(messageOf(error));
    } finally {
      initRunning.current = false;
    }
  }, []);

  // Each view opens at its top, not where the previous one was scrolled to.
  useEffect(() => {
    if (document.scrollingElement) document.scrollingElement.scrollTop = 0;
  }, [view]);

  const bothReady = status !== null && status.sidecar_installed && status.llm_key_present;
  // Once, as soon as everything is installed: a failure waits for "Réessayer".
  const autoTried = useRef(false);
  useEffect(() => {
    if (!bothReady || runtimeReady || autoTried.current) return;
    autoTried.current = true;
    void runInit();
  }, [bothReady, runtimeReady, runInit]);

  const screen = decideScreen(status, runtimeReady, firstRunDone);
  switch (screen) {
    case 'nothing':
      return null;
    case 'setup':
      return (
        <Suspense fallback={null}>
          <SetupScreen
            status={status!}
            refreshStatus={refreshStatus}
            onRuntimeReady={() => setRuntimeReady(true)}
          />
        </Suspense>
      );
    case 'initialising':
      return (
        <InitialisingScreen
          error={initError}
          onRetry={() => void runInit()}
          provider={status!.llm_provider}
          refreshStatus={refreshStatus}
        />
      );
    case 'guide':
      return (
        <Suspense fallback={null}>
          <FirstRunGuide
            microphone={microphone}
            provider={status!.llm_provider}
            onDone={() => {
              writeItem(FIRST_RUN_KEY, 'true');
              setFirstRunDone(true);
            }}
          />
        </Suspense>
      );
    case 'working':
      return (
        <>
          <RestoreNotice />
          <UpdateBanner />
          {view.name === 'consultation' && (
            <HomePage
              provider={status!.llm_provider}
              onOpenReview={(consultationId, stopFailure) => setView({ name: 'review', consultationId, stopFailure })}
              onOpenSettings={() => setView({ name: 'settings' })}
            />
          )}
          {view.name === 'review' && (
            <Suspense fallback={null}>
              <ReviewScreen
                consultationId={view.consultationId}
                stopFailure={view.stopFailure ?? null}
                onBack={() => setView({ name: 'consultation' })} />
            </Suspense>
          )}
          {view.name === 'settings' && (
            <Suspense fallback={null}>
              <SettingsScreen version={version} provider={status!.llm_provider} onBack={() => setView({ name: 'consultation' })} />
            </Suspense>
          )}
        </>
      );
  }
}
