import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { createMockHost, type MockControl } from "../host/mock";

export type StoreModule = typeof import("../store/launcherStore");

/**
 * Loads a fresh copy of the interface modules as if the window shell hosted the page, with the
 * development mock standing in for the shell behind `window.__VELMORA_IPC__`.
 */
export async function loadHosted(): Promise<{ control: MockControl; store: StoreModule }> {
  vi.resetModules();
  const host = createMockHost();
  window.__VELMORA_IPC__ = host.ipc;
  const store = await import("../store/launcherStore");
  return { control: host.control, store };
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
 * `take` receives the mock's control and the store module before each test.
 */
export function useHostedPage(take: (hosted: { control: MockControl; store: StoreModule }) => void): void {
  beforeEach(async () => {
    window.localStorage.setItem("velmora.locale", "en");
    take(await loadHosted());
  });
  afterEach(() => {
    cleanup();
    delete window.__VELMORA_IPC__;
    window.localStorage.clear();
  });
}
