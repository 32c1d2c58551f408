import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { createMockHost, type MockControl, type MockHost } from "../host/mock";

export type StoreModule = typeof import("../store/launcherStore");
export type LauncherStoreApi = ReturnType<StoreModule["createLauncherStore"]>;

let currentHost: MockHost | null = null;

/**
 * A fresh store over a fresh mock host, with the modules loaded once: the page looks hosted by a
 * shell object that hands every call to the current test's mock. For tests of the store alone;
 * rendered screens use the shared store and take `loadHosted`.
 */
export async function freshStore(): Promise<{ control: MockControl; store: LauncherStoreApi }> {
  const host = createMockHost();
  currentHost = host;
  window.__VELMORA_IPC__ ??= {
    invoke: (name, args) => (currentHost as MockHost).ipc.invoke(name, args),
    listen: (event, handler) => (currentHost as MockHost).ipc.listen(event, handler),
    config: {},
  };
  const { createLauncherStore } = await import("../store/launcherStore");
  return { control: host.control, store: createLauncherStore() };
}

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
