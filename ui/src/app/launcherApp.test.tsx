import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, test } from "vitest";
import { createMockHost } from "../host/mock";
import { useTranslate } from "../i18n/hooks";
import { translateIn } from "../i18n/locale";
import { settle } from "../testing/fakeHost";
import { LauncherAppProvider, useLauncherStore } from "./context";
import { createLauncherApp } from "./launcherApp";

afterEach(() => {
  cleanup();
  delete window.__VELMORA_IPC__;
  window.localStorage.clear();
});

function hostedApp() {
  const host = createMockHost();
  window.__VELMORA_IPC__ = host.ipc;
  return { control: host.control, app: createLauncherApp() };
}

describe("one app per page", () => {
  test("two apps share no state: store, language, motion, window, page switches, previews, shared log", async () => {
    window.localStorage.setItem("velmora.locale", "en");
    const first = hostedApp();
    const second = hostedApp();

    first.app.store.getState().setPage("mods");
    first.app.locale.setLocale("ru");
    first.app.motion.applyAnimationSetting("on");
    first.app.windowShown.markShown();
    first.app.sharedLog.link = "https://paste.example/1";
    first.control.reply("screenshots_thumbnail", "data:image/png;base64,AA==");
    second.control.reply("screenshots_thumbnail", "data:image/png;base64,BB==");
    const shot = { id: "a.png", name: "a.png", path: "/a.png", sizeBytes: 1, takenAt: null, width: null, height: null };
    await first.app.thumbnails.get(shot);
    second.app.motion.applyAnimationSetting("off");

    expect(second.app.store.getState().page).toBe("launch");
    expect(second.app.locale.getLocale()).toBe("en");
    expect(second.app.motion.animationsEnabled()).toBe(false);
    expect(first.app.motion.animationsEnabled()).toBe(true);
    expect(second.app.windowShown.isShown()).toBe(false);
    expect(second.app.sharedLog.link).toBeNull();
    expect(await second.app.thumbnails.get(shot)).toBe("data:image/png;base64,BB==");
    expect(first.control.callsOf("screenshots_thumbnail")).toHaveLength(1);
    expect(second.control.callsOf("screenshots_thumbnail")).toHaveLength(1);
  });

  test("each app's bridge keeps the shell object it started with", async () => {
    const first = hostedApp();
    const second = hostedApp();
    first.control.reply("server_status", { online: true });
    second.control.reply("server_status", { online: false });
    expect(await first.app.bridge.invokeCommand("server_status")).toEqual({ online: true });
    expect(await second.app.bridge.invokeCommand("server_status")).toEqual({ online: false });
  });

  test("components read the app they are rendered in", async () => {
    window.localStorage.setItem("velmora.locale", "en");
    const { app } = hostedApp();
    function Probe() {
      const t = useTranslate();
      const page = useLauncherStore((state) => state.page);
      return <p>{`${page}: ${t("ui.accounts.sign_in")}`}</p>;
    }
    const view = render(
      <LauncherAppProvider app={app}>
        <Probe />
      </LauncherAppProvider>,
    );
    expect(view.container.textContent).toBe(`launch: ${translateIn("en", "ui.accounts.sign_in")}`);
    await act(async () => {
      app.store.getState().setPage("settings");
      app.locale.setLocale("ru");
      await settle();
    });
    expect(view.container.textContent).toBe(`settings: ${translateIn("ru", "ui.accounts.sign_in")}`);
  });
});
