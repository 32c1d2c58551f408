import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import type { MockControl } from "../../host/mock";
import type { JavaRuntime, OptionalMod } from "../../host/types";
import { type LauncherStoreApi, render, settle, useHostedPage } from "../../testing/fakeHost";
import { memoryMaxMb, parseWindowSize, readWindowSize } from "./settingsInput";
import { SettingsPage } from "./SettingsPage";
import { ModsPage } from "../mods/ModsPage";

let control: MockControl;
let store: LauncherStoreApi;

useHostedPage((hosted) => ({ control, store } = hosted));

const toastTexts = () => store.getState().toasts.map((toast) => `${toast.tone}: ${toast.text}`);
const lastPatch = () => control.callsOf("settings_set").at(-1)?.args.patch;

describe("window size input", () => {
  test.each([
    [" 1280 ", "720", { width: 1280, height: 720 }],
    ["1280.0", "720", { width: 1280, height: 720 }],
    ["0x500", "720", { width: 1280, height: 720 }],
    ["1.28e3", "720", { width: 1280, height: 720 }],
    ["320", "240", { width: 320, height: 240 }],
    ["7680", "4320", { width: 7680, height: 4320 }],
    ["1280.5", "720", "notWhole"],
    ["wide", "720", "notWhole"],
    ["", "720", "outOfRange"],
    ["319", "720", "outOfRange"],
    ["1280", "239", "outOfRange"],
    ["128", "72", "outOfRange"],
    ["10000", "720", "outOfRange"],
    ["99999", "720", "outOfRange"],
    ["1280", "4321", "outOfRange"],
    ["Infinity", "720", "notWhole"],
  ])("%j × %j reads as %j", async (width, height, expected) => {
    if (typeof expected === "string") {
      expect(readWindowSize(width, height)).toEqual({ ok: false, reason: expected });
      expect(parseWindowSize(width, height)).toBeNull();
    } else {
      expect(parseWindowSize(width, height)).toEqual(expected);
    }
  });

  test.each([
    [4096, 4096],
    [16384, 13107],
    [2048, 4096],
  ])("memory slider maximum with %s MiB of system memory is %s", async (system, max) => {
    expect(memoryMaxMb(system)).toBe(max);
  });
});

describe("settings page", () => {
  async function mountPage(runtimes: JavaRuntime[] = []) {
    control.reply("java_list", runtimes);
    await store.getState().bootstrap();
    render(<SettingsPage />);
    await act(settle);
  }

  test("success toasts wait for the answer; a refused save says why and keeps the stored values", async () => {
    await mountPage();
    const apply = screen.getByRole("button", { name: "Apply" });
    fireEvent.change(screen.getByLabelText("Width"), { target: { value: " 1920 " } });
    fireEvent.change(screen.getByLabelText("Height"), { target: { value: "1080" } });
    const pending = control.defer("settings_set");
    fireEvent.click(apply);
    await act(settle);
    expect(toastTexts()).toEqual([]);
    expect(lastPatch()).toEqual({ windowWidth: 1920, windowHeight: 1080 });
    await act(async () => {
      pending.resolve({ ...store.getState().settings, windowWidth: 1920, windowHeight: 1080 });
      await settle();
    });
    expect(toastTexts()).toEqual(["success: Minecraft window size set to 1920x1080."]);

    control.queue("settings_set", { error: "Settings could not be saved: disk full" });
    fireEvent.click(screen.getByRole("switch", { name: "Full screen" }));
    await act(settle);
    expect(toastTexts().at(-1)).toBe("danger: Could not save the settings: Settings could not be saved: disk full");
    expect(store.getState().settings?.fullscreen).toBe(false);
    expect(screen.getByRole("switch", { name: "Full screen" }).getAttribute("aria-checked")).toBe("false");
  });

  test("an out-of-range size is refused without a write; the preset also leaves full screen quietly", async () => {
    await mountPage();
    fireEvent.change(screen.getByLabelText("Width"), { target: { value: "10000" } });
    fireEvent.click(screen.getByRole("button", { name: "Apply" }));
    await act(settle);
    expect(control.callsOf("settings_set")).toHaveLength(0);
    expect(toastTexts()).toEqual(["danger: The Minecraft window must be from 320 x 240 to 7680 x 4320 pixels."]);
    expect((screen.getByLabelText("Width") as HTMLInputElement).value).toBe("10000");
    fireEvent.change(screen.getByLabelText("Width"), { target: { value: "wide" } });
    fireEvent.click(screen.getByRole("button", { name: "Apply" }));
    await act(settle);
    expect(toastTexts().at(-1)).toBe("danger: Invalid Minecraft window size. Use numbers (for example 854 x 480).");
    expect(control.callsOf("settings_set")).toHaveLength(0);
    act(() => store.setState({ toasts: [] }));

    fireEvent.click(screen.getByRole("switch", { name: "Full screen" }));
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "854 × 480" }));
    await act(settle);
    expect(lastPatch()).toEqual({ windowWidth: 854, windowHeight: 480, fullscreen: false });
    expect((screen.getByLabelText("Width") as HTMLInputElement).value).toBe("854");
    expect(toastTexts()).toEqual([
      "info: Minecraft will start in full screen.",
      "info: Minecraft window size reset to 854 × 480.",
    ]);
  });

  test("JVM arguments: blank text writes null; the field is off while the version's arguments are used", async () => {
    await mountPage();
    const field = screen.getByLabelText("JVM arguments") as HTMLInputElement;
    expect(field.disabled).toBe(true);
    fireEvent.click(screen.getByRole("switch", { name: "Use the version's JVM arguments" }));
    await act(settle);
    expect(lastPatch()).toEqual({ useVersionJvmArgs: false });
    expect(field.disabled).toBe(false);
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.blur(field);
    await act(settle);
    expect(lastPatch()).toEqual({ jvmArgs: null });
    fireEvent.change(field, { target: { value: "  -Xss4m " } });
    fireEvent.blur(field);
    await act(settle);
    expect(lastPatch()).toEqual({ jvmArgs: "-Xss4m" });
    expect(toastTexts().filter((text) => text === "success: JVM arguments saved.")).toHaveLength(2);
  });

  test("Java picker: the chosen row, the automatic chip and a failed rescan", async () => {
    const runtimes: JavaRuntime[] = [
      { path: "/usr/lib/jvm/java-21/bin/java", version: "21.0.5", major: 21, vendor: "Debian", managed: false },
      { path: "/opt/java-17/bin/java", version: "17.0.15", major: 17, vendor: null, managed: false },
    ];
    await mountPage(runtimes);
    expect(screen.getByText("Detected Java runtimes: 2")).toBeTruthy();
    expect(screen.getByText("Java 21.0.5 · Debian")).toBeTruthy();
    expect(screen.getByText("Java 17.0.15")).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: "Use" })[1]);
    await act(settle);
    expect(lastPatch()).toEqual({ javaAuto: false, javaPath: "/opt/java-17/bin/java" });
    expect(screen.getByRole("button", { name: "Selected" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Automatic" }).getAttribute("aria-pressed")).toBe("false");

    control.reject("java_rescan", "scan failed");
    fireEvent.click(screen.getByRole("button", { name: /Rescan/ }));
    await act(settle);
    expect(screen.getByText("Detected Java runtimes: 2")).toBeTruthy();
    expect(toastTexts().at(-1)).toBe("info: Searching for Java…");
  });
});

describe("mods page", () => {
  const mod = (id: string, enabled: boolean, description: string | null = null): OptionalMod => ({
    id,
    name: id.toUpperCase(),
    description,
    version: "1.0",
    iconUrl: null,
    enabled,
  });

  async function mountMods() {
    render(<ModsPage />);
    await act(settle);
  }
  const switchOf = (name: string) => screen.getByRole("switch", { name });

  test("a quick on-off-on ends on, whatever order the answers come in", async () => {
    control.reply("mods_list", [mod("map", false)]);
    await mountMods();
    const answers = [control.defer("mods_set_enabled"), control.defer("mods_set_enabled"), control.defer("mods_set_enabled")];
    for (let click = 0; click < 3; click++) {
      fireEvent.click(switchOf("MAP"));
      await act(settle);
    }
    expect(switchOf("MAP").getAttribute("aria-checked")).toBe("true");
    expect(control.callsOf("mods_set_enabled").map((call) => call.args.enabled)).toEqual([true, false, true]);

    // The first answer (on) arrives while the other two are under way: the later flips stay shown.
    await act(async () => {
      answers[0].resolve([mod("map", true)]);
      await settle();
    });
    expect(switchOf("MAP").getAttribute("aria-checked")).toBe("true");
    await act(async () => {
      answers[2].resolve([mod("map", true)]);
      await settle();
    });
    // The stale middle answer (off) comes last and is dropped.
    await act(async () => {
      answers[1].resolve([mod("map", false)]);
      await settle();
    });
    expect(switchOf("MAP").getAttribute("aria-checked")).toBe("true");
  });

  test("a refused switch restores only its own row; empty and null descriptions differ", async () => {
    control.reply("mods_list", [mod("map", false, ""), mod("shaders", true)]);
    await mountMods();
    expect(screen.getByText("Enabled 1 of 2")).toBeTruthy();
    expect(screen.getAllByText(/Optional Thornvale mod/)).toHaveLength(1);

    const slow = control.defer("mods_set_enabled");
    fireEvent.click(switchOf("MAP"));
    control.queue("mods_set_enabled", { error: "Mod not found" });
    fireEvent.click(switchOf("SHADERS"));
    await act(settle);
    expect(switchOf("SHADERS").getAttribute("aria-checked")).toBe("true");
    expect(switchOf("MAP").getAttribute("aria-checked")).toBe("true");
    expect(toastTexts()).toEqual(["danger: Failed to update SHADERS: Mod not found"]);
    await act(async () => {
      slow.resolve([mod("map", true, ""), mod("shaders", true)]);
      await settle();
    });
    expect(toastTexts().at(-1)).toBe("success: Enabled MAP.");
  });

  test("an unreadable list shows the unavailable state", async () => {
    control.reject("mods_list", "Modpack manifest unavailable");
    await mountMods();
    expect(screen.getByText("Optional mods are unavailable.")).toBeTruthy();
    expect(toastTexts()).toEqual(["danger: Failed to load optional mods: Modpack manifest unavailable"]);
  });
});
