import { cleanup, render as renderInDocument, type RenderResult } from "@testing-library/react";
import { type ReactNode, StrictMode } from "react";
import { afterEach, beforeEach } from "vitest";
import { LauncherAppProvider } from "../app/context";
import { createLauncherApp, type LauncherApp } from "../app/launcherApp";
import { createMockHost, type MockControl } from "../host/mock";
import type { LauncherStoreApi } from "../store/launcherStore";

export type { LauncherStoreApi } from "../store/launcherStore";

export interface HostedPage {
  control: MockControl;
  app: LauncherApp;
  store: LauncherStoreApi;
}

let currentApp: LauncherApp | null = null;

/**
 * A fresh app (bridge, store and the page-wide owners) as if the window shell hosted the page, with
 * a fresh development mock standing in for the shell behind `window.__VELMORA_IPC__`.
 */
export function loadHosted(): HostedPage {
  const host = createMockHost();
  window.__VELMORA_IPC__ = host.ipc;
  const app = createLauncherApp();
  currentApp = app;
  return { control: host.control, app, store: app.store };
}

/** A fresh store over a fresh mock host, for tests of the store alone. */
export function freshStore(): { control: MockControl; store: LauncherStoreApi } {
  const { control, store } = loadHosted();
  return { control, store };
}

/**
 * Renders inside the app of the last `loadHosted`; `strict` wraps it the way the page does, in
 * StrictMode, so effects run twice as in development.
 */
export function render(ui: ReactNode, { strict = false }: { strict?: boolean } = {}): RenderResult {
  const app = currentApp;
  if (!app) throw new Error("render needs a hosted page: call loadHosted first");
  // StrictMode runs effects twice only at the root, so it goes outside the provider, as on the page.
  const hosted = <LauncherAppProvider app={app}>{ui}</LauncherAppProvider>;
  return renderInDocument(strict ? <StrictMode>{hosted}</StrictMode> : hosted);
}

export const progress = (phase: string, fraction: number | null = null) => ({
  phase,
  messageKey: null,
  messageArgs: [],
  fraction,
  transferredBytes: null,
  totalBytes: null,
  bytesPerSecond: null,
});

/** Lets pending promise callbacks run. */
export async function settle(): Promise<void> {
  for (let round = 0; round < 5; round++) await Promise.resolve();
}

/**
 * Gives every test of the calling file a fresh hosted page in English (see `loadHosted`) and cleans up after it;
 * `take` receives the page before each test.
 */
export function useHostedPage(take: (hosted: HostedPage) => void): void {
  beforeEach(() => {
    window.localStorage.setItem("velmora.locale", "en");
    take(loadHosted());
  });
  afterEach(() => {
    cleanup();
    currentApp = null;
    delete window.__VELMORA_IPC__;
    window.localStorage.clear();
  });
}
