import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium, openInterface, serveDist, type StaticSite } from "./support";

let site: StaticSite;
let browser: Browser;

beforeAll(async () => {
  site = await serveDist();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
});

const revealDone = () => !document.documentElement.classList.contains("brand-reveal-active") && !document.querySelector(".brand-reveal");

describe("brand reveal and frame looks", () => {
  // The reveal's own animation is held still (playback rate 0) so that a busy machine cannot end it
  // early; only the test lets it go on.
  const holdAnimations = async (page: Page) => {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Animation.enable");
    await cdp.send("Animation.setPlaybackRate", { playbackRate: 0 });
    return (rate: number) => cdp.send("Animation.setPlaybackRate", { playbackRate: rate });
  };

  test("the mark assembles from its five layers, then the header and page fade in", async () => {
    let setRate: (rate: number) => Promise<unknown> = async () => {};
    const { page, problems } = await openInterface(browser, site.origin, {
      beforeLoad: async (page) => {
        setRate = await holdAnimations(page);
        // Layers live for under a second: note them from the document's start.
        await page.addInitScript(() => {
          const seen = { layers: 0, pngLayers: 0, whileActive: false };
          (window as unknown as { __layersSeen: typeof seen }).__layersSeen = seen;
          new MutationObserver(() => {
            const layers = [...document.querySelectorAll(".brand-reveal .brand-mark__layer")] as HTMLImageElement[];
            if (layers.length <= seen.layers) return;
            seen.layers = layers.length;
            seen.pngLayers = layers.filter((image) => image.src.startsWith("data:image/png")).length;
            seen.whileActive = document.documentElement.classList.contains("brand-reveal-active");
          }).observe(document, { childList: true, subtree: true });
        });
      },
    });
    await page.waitForFunction(() => (window as unknown as { __layersSeen: { layers: number } }).__layersSeen.layers === 5);
    // The split layers give way to the whole mark after 880 ms.
    await page.waitForFunction(() => document.querySelectorAll(".brand-mark__layer").length === 0);
    expect(await page.evaluate(() => document.documentElement.classList.contains("brand-reveal-active"))).toBe(true);
    await setRate(1);
    await page.waitForFunction(revealDone, undefined, { timeout: 10_000 });
    expect(await page.evaluate(() => (window as unknown as { __layersSeen: unknown }).__layersSeen)).toEqual({
      layers: 5,
      pngLayers: 5,
      whileActive: true,
    });
    expect(await page.isVisible(".launcher-header .titlebar-brand")).toBe(true);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  test("animations switched off in the settings cut the reveal short", async () => {
    const { page } = await openInterface(browser, site.origin, {
      beforeLoad: holdAnimations,
      setup: `(control) => { window.__settingsAnswer = control.defer("settings_get"); }`,
    });
    await page.waitForSelector(".brand-reveal");
    expect(await page.evaluate(() => document.documentElement.dataset.motion)).toBe("on");
    await page.evaluate(() =>
      (window as unknown as { __settingsAnswer: { resolve(value: unknown): void } }).__settingsAnswer.resolve({
        javaPath: null, javaAuto: true, memoryMb: 4096, systemMemoryMb: 8192, windowWidth: 854, windowHeight: 480,
        fullscreen: false, jvmArgs: null, useVersionJvmArgs: true, server: null, animations: "off", locale: "ru",
      }),
    );
    // The reveal's animation stands still, so only the setting can end it.
    await page.waitForFunction(revealDone, undefined, { timeout: 10_000 });
    expect(await page.evaluate(() => document.documentElement.dataset.motion)).toBe("off");
    await page.context().close();
  });

  test("a window material makes the frame translucent with a highlight line", async () => {
    const { page } = await openInterface(browser, site.origin, {
      setup: `(control) => control.reply("window_material", "mica")`,
    });
    await page.waitForFunction(() => document.documentElement.dataset.material === "mica");
    const look = await page.evaluate(() => ({
      background: getComputedStyle(document.querySelector(".app-frame") as Element).backgroundColor,
      highlight: getComputedStyle(document.querySelector(".app-frame") as Element, "::before").content,
    }));
    expect(look.background).toMatch(/^rgba\(10, 10, 12, 0\.6\d+\)$/);
    expect(look.highlight).toBe('""');
    await page.context().close();
  });

  test("the language toggle switches every label and remembers the choice", async () => {
    const { page } = await openInterface(browser, site.origin);
    await page.waitForFunction(revealDone, undefined, { timeout: 5000 });
    const toggle = page.locator(".launcher-tools button", { hasText: /^(EN|RU)$/ });
    if ((await toggle.textContent()) === "RU") await toggle.click();
    await page.getByRole("navigation", { name: "Launcher pages" }).waitFor();
    await toggle.click();
    await page.getByRole("navigation", { name: "Разделы лаунчера" }).waitFor();
    const state = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      stored: localStorage.getItem("velmora.locale"),
      nav: [...document.querySelectorAll(".launcher-nav button")].map((button) => button.textContent),
      toggle: document.querySelector('[aria-label="Переключить на русский"], [aria-label="Switch to English"]')?.getAttribute("aria-label"),
    }));
    expect(state).toEqual({
      lang: "ru",
      stored: "ru",
      nav: ["Игра", "Гардероб", "Моды", "Скриншоты", "Настройки"],
      toggle: "Switch to English",
    });
    await page.context().close();
  });

  test("the account button draws the face of a 2x skin and keeps the icon for an odd size", async () => {
    const { page, problems } = await openInterface(browser, site.origin);
    await page.waitForFunction(revealDone, undefined, { timeout: 5000 });
    // A 128×128 skin: face region at (16,16) red, hat region at (80,16) transparent.
    const skin = await page.evaluate(() => {
      const canvas = document.createElement("canvas");
      canvas.width = 128;
      canvas.height = 128;
      const context = canvas.getContext("2d") as CanvasRenderingContext2D;
      context.fillStyle = "#c83c28";
      context.fillRect(16, 16, 16, 16);
      return canvas.toDataURL("image/png");
    });
    const setSkin = (url: string) =>
      page.evaluate((skinUrl) => {
        const store = window.__VELMORA_STORE__!;
        store.setState({ account: { ...store.getState().account!, skinUrl } });
      }, url);
    await setSkin(skin);
    await page.waitForSelector(".launcher-skin-face canvas:not([hidden])");
    const pixel = await page.$eval(".launcher-skin-face canvas", (canvas) =>
      [...(canvas as HTMLCanvasElement).getContext("2d")!.getImageData(32, 32, 1, 1).data],
    );
    expect(pixel).toEqual([200, 60, 40, 255]);

    const odd = await page.evaluate(() => {
      const canvas = document.createElement("canvas");
      canvas.width = 64;
      canvas.height = 48;
      return canvas.toDataURL("image/png");
    });
    await setSkin(odd);
    await page.waitForSelector(".launcher-skin-face canvas[hidden]", { state: "attached" });
    await page.waitForSelector(".launcher-skin-face svg");
    expect(await page.$$eval(".launcher-skin-face canvas[hidden]", (nodes) => nodes.length)).toBe(1);
    expect(await page.$$eval(".launcher-skin-face svg", (nodes) => nodes.length)).toBe(1);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});
