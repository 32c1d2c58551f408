import { act, cleanup, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { LauncherApp } from "../app/launcherApp";
import { loadHosted, render } from "../testing/fakeHost";
import { AppFrame } from "./AppFrame";
import { type MockControl, sampleAccount } from "../host/mock";
import { classifyBrandPixel } from "./brandLayers";
import { skinScale } from "./SkinFace";
import { installBrowserGuards } from "./guards";
import { PageErrorBoundary } from "./PageErrorBoundary";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__VELMORA_IPC__;
  document.documentElement.removeAttribute("data-page-motion");
});

describe("skin faces", () => {
  test.each([
    { width: 64, height: 64, scale: 1 },
    { width: 64, height: 32, scale: 1 },
    { width: 128, height: 128, scale: 2 },
    { width: 128, height: 64, scale: 2 },
    { width: 64, height: 48, scale: null },
    { width: 32, height: 32, scale: null },
    { width: 96, height: 96, scale: null },
    { width: 0, height: 0, scale: null },
  ])("a $width×$height texture has scale $scale", ({ width, height, scale }) => {
    expect(skinScale(width, height)).toBe(scale);
  });
});

describe("brand mark layers", () => {
  // On a 32×32 mark: left is x < 16, upper is y < 17.
  test.each([
    { rgb: [184, 58, 46], x: 3, y: 3, layer: "northWest" },
    { rgb: [184, 58, 46], x: 20, y: 20, layer: "southEast" },
    { rgb: [184, 58, 46], x: 20, y: 3, layer: null },
    { rgb: [163, 163, 163], x: 20, y: 16, layer: "northEast" },
    { rgb: [163, 163, 163], x: 3, y: 17, layer: "southWest" },
    { rgb: [163, 163, 163], x: 3, y: 3, layer: null },
    { rgb: [100, 100, 100], x: 3, y: 3, layer: "frame" }, // too dark for grey
    { rgb: [163, 160, 163], x: 20, y: 3, layer: "northEast" }, // spread 3 is still grey
    { rgb: [190, 154, 60], x: 3, y: 3, layer: "frame" },
  ])("rgb $rgb at ($x, $y) belongs to $layer", ({ rgb, x, y, layer }) => {
    const [r, g, b] = rgb;
    expect(classifyBrandPixel(r, g, b, x, y, 32, 32)).toBe(layer);
  });
});

describe("browser guards", () => {
  test.each([
    { press: "F5", init: { key: "F5" }, cancelled: true },
    { press: "Ctrl+R", init: { key: "r", ctrlKey: true }, cancelled: true },
    { press: "Ctrl+Shift+R", init: { key: "R", ctrlKey: true, shiftKey: true }, cancelled: true },
    { press: "Ctrl+P", init: { key: "p", ctrlKey: true }, cancelled: true },
    { press: "Cmd+F", init: { key: "f", metaKey: true }, cancelled: true },
    { press: "Ctrl++", init: { key: "+", ctrlKey: true }, cancelled: true },
    { press: "Ctrl+-", init: { key: "-", ctrlKey: true }, cancelled: true },
    { press: "Ctrl+0", init: { key: "0", ctrlKey: true }, cancelled: true },
    { press: "R", init: { key: "r" }, cancelled: false },
    { press: "Ctrl+C", init: { key: "c", ctrlKey: true }, cancelled: false },
    { press: "Ctrl+1", init: { key: "1", ctrlKey: true }, cancelled: false },
  ])("$press cancelled: $cancelled", async ({ init, cancelled }) => {
    const target = new EventTarget();
    installBrowserGuards(target as unknown as Window);
    const event = new KeyboardEvent("keydown", { cancelable: true, ...init });
    target.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(cancelled);
  });

  test("no context menu anywhere", async () => {
    const target = new EventTarget();
    installBrowserGuards(target as unknown as Window);
    const event = new MouseEvent("contextmenu", { cancelable: true });
    target.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });
});

describe("frame", () => {
  let control: MockControl;
  let app: LauncherApp;

  beforeEach(() => {
    ({ control, app } = loadHosted());
    document.documentElement.dataset.motion = "off";
  });

  function mountFrame() {
    app.motion.applyAnimationSetting("off");
    return { store: app.store, view: render(<AppFrame />, { strict: true }) };
  }

  test("shows the window once, after two frames, even when mounted twice", async () => {
    vi.useFakeTimers();
    const { store } = mountFrame();
    await act(async () => {});
    expect(control.callsOf("window_show")).toHaveLength(0);
    await act(() => vi.advanceTimersToNextFrame());
    expect(control.callsOf("window_show")).toHaveLength(0);
    await act(() => vi.advanceTimersToNextFrame());
    await act(async () => {});
    expect(control.callsOf("window_show")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(control.callsOf("window_show")).toHaveLength(1);
    expect(control.callsOf("account_state")).toHaveLength(1);
    expect(store.getState().initialized).toBe(true);
    expect(document.documentElement.dataset.material).toBe("none");
  });

  test.each([
    { outcome: "answered", settle: (answer: { resolve(v: unknown): void }) => answer.resolve(null), logged: false },
    { outcome: "refused", settle: (answer: { reject(t: string): void }) => answer.reject("no window"), logged: true },
  ])("the brand reveal holds still until window_show is $outcome, then plays", async ({ settle, logged }) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const answer = control.defer("window_show");
    app.motion.applyAnimationSetting("on");
    render(<AppFrame />);
    const overlay = () => document.querySelector(".brand-reveal");
    await vi.waitFor(() => expect(control.callsOf("window_show")).toHaveLength(1));
    expect(overlay()?.hasAttribute("data-waiting")).toBe(true);
    expect(document.documentElement.classList.contains("brand-reveal-active")).toBe(true);
    await act(async () => settle(answer));
    expect(overlay()?.hasAttribute("data-waiting")).toBe(false);
    expect(errors.mock.calls.some(([text]) => text === "Failed to reveal the window")).toBe(logged);
    errors.mockRestore();
  });

  test("the account button waits for the store, then shows the nickname or the connect text", async () => {
    const account = control.defer("account_state");
    control.defer("account_refresh"); // the background refresh never answers here
    const { store } = mountFrame();
    const button = () => document.querySelector(".launcher-account") as HTMLButtonElement;
    expect(button().disabled).toBe(true);
    expect(button().textContent).toMatch(/^(Аккаунт…|Account…)$/);
    await act(async () => account.resolve({ ...sampleAccount, nickname: "Mirela" }));
    expect(button().textContent).toBe("Mirela");
    await act(async () => store.setState({ account: null }));
    expect(button().textContent).toMatch(/^(Подключить аккаунт|Connect account)$/);
    await act(async () => store.setState({ accountLoadFailed: true }));
    expect(button().textContent).toMatch(/^(Аккаунт|Account)$/);
  });

  test("page shortcuts: Ctrl or Cmd with 1 to 6 only, once per press; the switch is immediate without motion", async () => {
    const { store } = mountFrame();
    const press = (init: KeyboardEventInit) => {
      const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
      act(() => void window.dispatchEvent(event));
      return event.defaultPrevented;
    };
    expect(press({ key: "2", ctrlKey: true })).toBe(true);
    expect(store.getState().page).toBe("accounts");
    expect(document.documentElement.dataset.pageMotion).toBe("off");
    expect(screen.getByRole("main").className).toContain("launcher-secondary-page");

    for (const init of [
      { key: "7", ctrlKey: true },
      { key: "0", ctrlKey: true },
      { key: "1", ctrlKey: true, altKey: true },
      { key: "3", ctrlKey: true, repeat: true },
      { key: "!", ctrlKey: true, shiftKey: true },
      { key: "3" },
    ]) {
      press(init);
      expect(store.getState().page, JSON.stringify(init)).toBe("accounts");
    }
    press({ key: "6", metaKey: true });
    expect(store.getState().page).toBe("settings");
  });

  test("with motion on and no view transitions the switch is a CSS fade", async () => {
    const { store } = mountFrame();
    app.motion.applyAnimationSetting("on");
    const { goToPage } = app.pages;
    act(() => goToPage("mods"));
    expect(store.getState().page).toBe("mods");
    expect(document.documentElement.dataset.pageMotion).toBe("css");
  });
});

describe("page error boundary", () => {
  test("a screen that throws leaves the rest alone, logs the error, and tries again on request", async () => {
    loadHosted();
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    let broken = true;
    function Screen() {
      if (broken) throw new Error("bad record");
      return <p>screen</p>;
    }
    render(
      <div>
        <nav>header</nav>
        <PageErrorBoundary>
          <Screen />
        </PageErrorBoundary>
      </div>,
    );
    expect(screen.getByText("header")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toMatch(/could not be shown|Не удалось показать/);
    expect(logged.mock.calls.some((call) => call[0] === "A page failed to render")).toBe(true);
    broken = false;
    act(() => screen.getByRole("button", { name: /Try again|Попробовать снова/ }).click());
    expect(screen.getByText("screen")).toBeTruthy();
    logged.mockRestore();
  });
});

describe("page transitions", () => {
  test("of two quick switches only the last changes the page, and a running switch is skipped", async () => {
    const { app } = loadHosted();
    app.motion.applyAnimationSetting("on");
    const { goToPage } = app.pages;
    const useLauncherStore = app.store;

    const started: Array<{ update: () => void; skipTransition: ReturnType<typeof vi.fn>; finish: () => void }> = [];
    const doc = document as unknown as { startViewTransition?: (update: () => void) => unknown };
    doc.startViewTransition = (update: () => void) => {
      let finish = () => {};
      const finished = new Promise<void>((resolve) => (finish = resolve));
      // As in the browser, skipping a transition before it is ready rejects `ready`.
      let refuse: (reason: unknown) => void = () => {};
      const ready = new Promise<void>((_, reject) => (refuse = reject));
      const skipTransition = vi.fn(() => refuse(new DOMException("Transition was skipped", "AbortError")));
      const transition = { update, skipTransition, finish, finished, ready };
      started.push(transition);
      return transition;
    };
    try {
      goToPage("mods");
      goToPage("settings");
      expect(document.documentElement.dataset.pageMotion).toBe("view");
      expect(started[0].skipTransition).toHaveBeenCalledTimes(1);
      started[0].update(); // the superseded switch's update arrives late and changes nothing
      expect(useLauncherStore.getState().page).toBe("launch");
      started[1].update();
      expect(useLauncherStore.getState().page).toBe("settings");

      // Same page while its switch still runs: the switch starts again.
      goToPage("settings");
      expect(started).toHaveLength(3);
      started[2].update();
      started[2].finish();
      await Promise.resolve();
      await Promise.resolve();
      goToPage("settings"); // settled on that page: nothing
      expect(started).toHaveLength(3);
    } finally {
      delete doc.startViewTransition;
    }
  });
});
