import { mkdir } from "node:fs/promises";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { artifactsDir, launchChromium, openInterface, png, quietSettings, scriptedShell, serveDist, type StaticSite } from "./support";

let site: StaticSite;
let browser: Browser;

beforeAll(async () => {
  site = await serveDist();
  browser = await launchChromium();
  await mkdir(artifactsDir, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
});

const inSlimGap = (x: number, y: number) => x === 54 && y >= 20 && y <= 31;
const skins = {
  slim: png(64, 64, (x, y) => (inSlimGap(x, y) ? [0, 0, 0, 0] : [120, 90, 60, 255])),
  // One barely visible pixel in the column makes it a classic skin.
  classic: png(64, 64, (x, y) => (inSlimGap(x, y) ? [0, 0, 0, y === 25 ? 1 : 0] : [120, 90, 60, 255])),
  legacy: png(64, 32, () => [40, 80, 160, 255]),
  large: png(128, 128, () => [40, 80, 160, 255]),
};

const calls = (page: Page, name: string) =>
  page.evaluate((command) => window.__VELMORA_MOCK__?.callsOf(command).map((call) => call.args) ?? [], name);
const toasts = (page: Page) => page.locator('[role="status"]').allTextContents();

async function openPage(setup: string, navLabel: string): Promise<Page> {
  const { page } = await openInterface(browser, site.origin, { setup });
  await page.waitForFunction(() => window.__VELMORA_STORE__?.getState().initialized === true);
  await page.waitForFunction(() => !document.documentElement.classList.contains("brand-reveal-active"));
  await page.getByRole("button", { name: navLabel, exact: true }).click();
  // Screenshots taken during the page's view transition would show the previous page.
  await page.waitForFunction(() => document.getAnimations().length === 0);
  return page;
}

describe("wardrobe in Chromium", () => {
  const setup = `(control) => {
    const entry = (id, patch) => ({ id, name: id, nameKey: null, textureUrl: "data:image/png;base64,${skins.legacy.toString("base64")}",
      model: "classic", source: "account", equipped: false, ...patch });
    let list = [entry("mine", { equipped: true }), entry("preset:hunter", { nameKey: "ui.wardrobe.skin.hunter", source: "preset" })];
    control.reply("skins_list", () => list);
    control.reply("skins_import", (args) => (list = [entry(args.name, { model: args.model }), ...list]));
  }`;

  test("imports classify slim and classic from the pixels and refuse wrong sizes before any upload", async () => {
    const page = await openPage(setup, "Wardrobe");
    const chooser = page.getByTestId("skin-file");
    await page.getByRole("button", { name: "Hunter" }).waitFor();

    const cases: Array<[string, Buffer, string | null]> = [
      ["slender.png", skins.slim, "slim"],
      ["ALEX.PNG", skins.classic, "classic"],
      ["old.png", skins.legacy, "classic"],
      ["huge.png", skins.large, null],
    ];
    for (const [name, buffer, model] of cases) {
      const before = (await calls(page, "skins_import")).length;
      await chooser.setInputFiles({ name, mimeType: "image/png", buffer });
      await page.waitForFunction(
        ([count, expectUpload]) =>
          expectUpload
            ? (window.__VELMORA_MOCK__?.callsOf("skins_import").length ?? 0) > count
            : document.body.textContent?.includes("Invalid skin texture"),
        [before, model !== null] as const,
      );
      const uploads = await calls(page, "skins_import");
      if (model === null) {
        expect(uploads).toHaveLength(before);
      } else {
        expect(uploads.at(-1)).toMatchObject({ name: name.replace(/\.png$/i, ""), model });
        expect(String(uploads.at(-1)?.texture)).toMatch(/^data:image\/png;base64,/);
      }
    }
    // The same file twice in a row is imported twice.
    await chooser.setInputFiles({ name: "slender.png", mimeType: "image/png", buffer: skins.slim });
    await page.waitForFunction(() => (window.__VELMORA_MOCK__?.callsOf("skins_import").length ?? 0) === 4);
  });

  test("the 3-D preview loads on demand and walks on request; the flat figures draw the texture", async () => {
    const page = await openPage(setup, "Wardrobe");
    const play = page.getByRole("button", { name: "Walk" });
    await expect.poll(() => play.isEnabled(), { timeout: 15_000 }).toBe(true);
    await play.click();
    await page.getByRole("button", { name: "Pause" }).waitFor();
    // The flat figure of the 64×32 texture has its body painted in the texture's blue.
    const bodyPixel = await page.evaluate(() => {
      const canvas = document.querySelector('[data-skin="mine"] canvas') as HTMLCanvasElement;
      const scale = canvas.width / 16;
      return Array.from(canvas.getContext("2d")!.getImageData(8 * scale, 12 * scale, 1, 1).data);
    });
    expect(bodyPixel).toEqual([40, 80, 160, 255]);
    await page.screenshot({ path: `${artifactsDir}/wardrobe.png` });
  });
});

// A hosted page (no ?mock): previews go through the commands. This small scripted shell answers what the frame and the
// screenshots page ask and records every call.
function hostedShell(): void {
  const now = Math.floor(Date.now() / 1000);
  const list = Array.from({ length: 400 }, (_, index) => ({
    id: `shot-${index}.jpg`, name: `shot-${index}`, path: `/game/screenshots/shot-${index}.jpg`,
    width: 1920, height: 1080, sizeBytes: 400000 + index, takenAt: now - index * 600,
  }));
  const settings = { javaPath: null, javaAuto: true, memoryMb: 4096, systemMemoryMb: 16384, windowWidth: 854,
    windowHeight: 480, fullscreen: false, jvmArgs: null, useVersionJvmArgs: true, server: null, animations: "off", locale: "en" };
  const answers: Record<string, unknown> = {
    settings_get: settings, window_material: "none", logs_tail: [], screenshots_list: list,
    screenshots_thumbnail: (window as unknown as { __thumb: string }).__thumb, screenshots_read: "data:image/jpeg;base64,/9j/4AAQ",
  };
  const calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  (window as unknown as { __calls: typeof calls }).__calls = calls;
  window.__VELMORA_IPC__ = {
    invoke(name, args = {}) {
      calls.push({ name, args });
      if (name === "account_state" || name === "build_status" || name === "server_status") return Promise.reject("offline");
      return Promise.resolve(name in answers ? answers[name] : null);
    },
    listen: () => Promise.resolve(() => {}),
    config: {},
  };
}

describe("screenshots in Chromium", () => {
  test("only tiles near the view ask for previews, each once, and the clipboard falls back to the path", async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 720 }, locale: "en-US" });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: site.origin });
    const page = await context.newPage();
    const thumb = `data:image/png;base64,${png(16, 9, () => [90, 120, 150, 255]).toString("base64")}`;
    await page.addInitScript(`window.__thumb = ${JSON.stringify(thumb)}; localStorage.setItem("velmora.locale", "en");`);
    await page.addInitScript(hostedShell);
    await page.goto(site.origin);
    await page.getByRole("button", { name: "Screenshots", exact: true }).click();
    const thumbnails = () =>
      page.evaluate(() =>
        (window as unknown as { __calls: Array<{ name: string; args: { id?: string } }> }).__calls
          .filter((call) => call.name === "screenshots_thumbnail")
          .map((call) => String(call.args.id)),
      );
    await page.locator('[data-shot="shot-0.jpg"] img').waitFor();
    const first = await thumbnails();
    expect(first.length).toBeGreaterThan(0);
    expect(first.length).toBeLessThan(40);
    expect(first).not.toContain("shot-59.jpg");

    expect(first).not.toContain("shot-399.jpg");
    await page.locator('[data-shot="shot-59.jpg"]').scrollIntoViewIfNeeded();
    await page.locator('[data-shot="shot-59.jpg"] img').waitFor();
    // Far below the view nothing was asked for.
    expect(await thumbnails()).not.toContain("shot-399.jpg");
    const all = await thumbnails();
    expect(new Set(all).size).toBe(all.length);

    // Chromium's clipboard takes PNG images only: a JPEG's path is copied instead.
    await page.locator('[data-shot="shot-59.jpg"]').hover();
    await page.locator('[data-shot="shot-59.jpg"] button[title="Copy"]').click();
    await expect.poll(() => toasts(page)).toContain(
      "This system would not take the image, so the file path was copied instead.",
    );
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("/game/screenshots/shot-59.jpg");
    await page.screenshot({ path: `${artifactsDir}/screenshots.png` });
    await context.close();
  });
});

describe("the screenshot viewer in Chromium", () => {
  test("the footer's buttons keep their boxes while a copy is held, and after it", async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 720 }, locale: "en-US" });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: site.origin });
    const page = await context.newPage();
    const picture = (width: number, height: number) =>
      `data:image/png;base64,${png(width, height, (x, y) => [60 + (x % 64) * 2, 90 + (y % 48) * 2, 150, 255]).toString("base64")}`;
    const now = Math.floor(Date.now() / 1000);
    await page.addInitScript(scriptedShell, {
      settings_get: quietSettings,
      window_material: "none",
      logs_tail: [],
      screenshots_list: [0, 1, 2].map((index) => ({
        id: `2026-12-14_10.0${index}.00.png`, name: `2026-12-14_10.0${index}.00`, path: `/game/screenshots/${index}.png`,
        width: 320, height: 180, sizeBytes: 2_400_000, takenAt: now - index * 60,
      })),
      screenshots_thumbnail: picture(64, 36),
      screenshots_read: picture(320, 180),
    });
    await page.goto(site.origin);
    await page.getByRole("button", { name: "Screenshots", exact: true }).click();
    await page.locator('[data-shot="2026-12-14_10.00.00.png"] button[aria-label^="Open"]').click();
    const viewer = page.getByRole("dialog");
    await viewer.locator("img").waitFor();
    const names = ["Copy", "Save as…", "Show in folder", "Delete"];
    const boxes = () => Promise.all(names.map((name) => viewer.getByRole("button", { name, exact: true }).boundingBox()));
    const before = await boxes();
    expect(before.every((box) => box !== null && box.width > 0)).toBe(true);
    await page.screenshot({ path: `${artifactsDir}/viewer-copy-idle.png` });

    await page.evaluate(() => ((window as Window & { __holdReads?: boolean }).__holdReads = true));
    const copy = viewer.getByRole("button", { name: "Copy", exact: true });
    await copy.click();
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[role="dialog"] button[aria-busy="true"]')].some((button) => button.querySelector("svg.animate-spin")),
    );
    expect(await copy.isDisabled()).toBe(true);
    expect(await boxes()).toEqual(before);
    await page.screenshot({ path: `${artifactsDir}/viewer-copy-busy.png` });

    await page.evaluate(() => (window as Window & { __releaseReads?: () => void }).__releaseReads?.());
    await page.waitForFunction(() => !document.querySelector('[role="dialog"] button[aria-busy="true"]'));
    expect(await boxes()).toEqual(before);
    await context.close();
  });
});

describe("settings in Chromium", () => {
  test("the memory slider writes once per step it passes", async () => {
    const page = await openPage(`(control) => {}`, "Settings");
    const slider = page.getByRole("slider", { name: "Memory" });
    await slider.focus();
    for (let step = 0; step < 3; step++) await page.keyboard.press("ArrowRight");
    await expect
      .poll(async () => (await calls(page, "settings_set")).map((args) => (args.patch as { memoryMb: number }).memoryMb))
      .toEqual([4608, 5120, 5632]);
    expect(await slider.getAttribute("max")).toBe("13107");
    await page.screenshot({ path: `${artifactsDir}/settings.png` });
  });
});

describe("wardrobe visits", () => {
  test("twenty visits keep the 3-D preview drawing without losing its graphics context", async () => {
    const setup = `(control) => {
      const texture = "data:image/png;base64,${png(64, 64, () => [200, 40, 40, 255]).toString("base64")}";
      control.reply("skins_list", [{ id: "mine", name: "mine", nameKey: null, textureUrl: texture, model: "classic",
        source: "account", equipped: true }]);
    }`;
    const { page } = await openInterface(browser, site.origin, { setup });
    const warnings: string[] = [];
    page.on("console", (message) => {
      if (/context lost|CONTEXT_LOST|too many active webgl/i.test(message.text())) warnings.push(message.text());
    });
    await page.waitForFunction(() => window.__VELMORA_STORE__?.getState().initialized === true);
    for (let visit = 0; visit < 20; visit++) {
      await page.getByRole("button", { name: "Wardrobe", exact: true }).click();
      await expect.poll(() => page.getByRole("button", { name: "Walk" }).isEnabled(), { timeout: 15_000 }).toBe(true);
      await page.getByRole("button", { name: "Mods", exact: true }).click();
      await page.getByRole("button", { name: "Walk" }).waitFor({ state: "detached" });
    }
    await page.getByRole("button", { name: "Wardrobe", exact: true }).click();
    await expect.poll(() => page.getByRole("button", { name: "Walk" }).isEnabled(), { timeout: 15_000 }).toBe(true);
    await page.waitForFunction(() => document.getAnimations().length === 0);
    // The preview still draws: the red skin shows in a picture of the canvas.
    const picture = (await page.getByTestId("skin-preview").screenshot()).toString("base64");
    const colours = await page.evaluate(async (base64) => {
      const image = new Image();
      image.src = `data:image/png;base64,${base64}`;
      await image.decode();
      const context = new OffscreenCanvas(image.width, image.height).getContext("2d")!;
      context.drawImage(image, 0, 0);
      const data = context.getImageData(0, 0, image.width, image.height).data;
      let reddish = 0;
      for (let at = 0; at < data.length; at += 4) if (data[at] > 100 && data[at + 1] < 80 && data[at + 2] < 80) reddish++;
      return reddish;
    }, picture);
    expect(colours).toBeGreaterThan(500);
    expect(warnings).toEqual([]);
  }, 180_000);
});

describe("screens at their window sizes", () => {
  const setup = `(control) => {
    const now = Math.floor(Date.now() / 1000);
    const texture = "data:image/png;base64,${png(64, 32, () => [40, 80, 160, 255]).toString("base64")}";
    control.reply("skins_list", [
      { id: "mine", name: "A rather long uploaded skin name", nameKey: null, textureUrl: texture, model: "classic", source: "account", equipped: true },
      { id: "preset:blonde_hair_odin", name: "x", nameKey: "ui.wardrobe.skin.blonde_hair_odin", textureUrl: texture, model: "classic", source: "preset", equipped: false },
    ]);
    control.reply("mods_list", [
      { id: "sodium", name: "Sodium", description: "Rendering engine improvements with a long description that runs over two lines of the panel at the smallest window size the launcher allows.", version: "0.5.8", iconUrl: null, enabled: true },
      { id: "map", name: "Xaero's World Map", description: null, version: null, iconUrl: null, enabled: false },
    ]);
    control.reply("java_list", [{ path: "/usr/lib/jvm/java-17-openjdk-amd64/bin/java", version: "17.0.15", major: 17, vendor: "Debian", managed: false }]);
    control.reply("screenshots_list", Array.from({ length: 9 }, (_, index) => ({ id: "2026-12-14_10.0" + index + ".00.png",
      name: "2026-12-14_10.0" + index + ".00", path: "/game/screenshots/" + index + ".png", width: 1920, height: 1080,
      sizeBytes: 1500000, takenAt: now - index * 90000 })));
  }`;
  // The accounts page has no navigation entry: null labels mean Ctrl+2.
  const pages: Array<[string, string | null, string | null]> = [
    ["launch", "Play", "Игра"],
    ["accounts", null, null],
    ["wardrobe", "Wardrobe", "Гардероб"],
    ["mods", "Mods", "Моды"],
    ["screenshots", "Screenshots", "Скриншоты"],
    ["settings", "Settings", "Настройки"],
  ];

  // Texts cut by their own box without an ellipsis, and anything wider than the page.
  const clippedTexts = (page: Page) =>
    page.evaluate(() => {
      const main = document.querySelector("main") as HTMLElement;
      const faults: string[] = [];
      // Texts hidden for sight on purpose (kept for assistive technology) are clipped by design.
      const hidden = (node: HTMLElement) => node.closest(".visually-hidden") !== null;
      for (const scroller of [main, ...main.querySelectorAll<HTMLElement>("*")]) {
        if (hidden(scroller)) continue;
        const style = getComputedStyle(scroller);
        if (style.overflowX !== "visible" && style.textOverflow !== "ellipsis" && scroller.scrollWidth > scroller.clientWidth + 1) {
          faults.push(`sideways scroll in ${scroller.className}`);
        }
      }
      for (const node of main.querySelectorAll<HTMLElement>("button, p, h2, h3, span, label")) {
        if (hidden(node)) continue;
        const style = getComputedStyle(node);
        const clamped = style.textOverflow === "ellipsis" || style.webkitLineClamp !== "none";
        if (!clamped && style.overflow !== "visible" && node.scrollWidth > node.clientWidth + 1) {
          faults.push(`text clipped: ${node.textContent}`);
        }
      }
      return faults;
    });

  test.each([
    ["en", "en-US"],
    ["ru", "ru-RU"],
  ])("each screen at 1180×720 and at the 1000×640 minimum (%s)", async (language, locale) => {
    for (const [size, width, height] of [["1180x720", 1180, 720], ["1000x640", 1000, 640]] as const) {
      const context = await browser.newContext({ viewport: { width, height }, locale });
      const page = await context.newPage();
      await page.addInitScript(`window.__VELMORA_MOCK_SETUP__ = ${setup}; localStorage.setItem("velmora.locale", "${language}");`);
      await page.goto(`${site.origin}/?mock`);
      await page.waitForFunction(() => window.__VELMORA_STORE__?.getState().initialized === true);
      await page.waitForFunction(() => !document.documentElement.classList.contains("brand-reveal-active"));
      for (const [id, english, russian] of pages) {
        const label = language === "en" ? english : russian;
        if (label === null) await page.keyboard.press("Control+2");
        else await page.getByRole("navigation").getByRole("button", { name: label, exact: true }).click();
        await expect.poll(() => page.evaluate(() => window.__VELMORA_STORE__?.getState().page)).toBe(id);
        // Wait for the page switch; endless animations and finished ones that hold their end state do not count.
        await page.waitForFunction(() =>
          document.getAnimations().every((animation) => animation.playState !== "running" || animation.effect?.getComputedTiming().iterations === Infinity),
        );
        await page.waitForTimeout(300);
        await page.screenshot({ path: `${artifactsDir}/${id}-${size}-${language}.png` });
        // The launch page scrolls as a whole by design; every other page fits the space under the header.
        if (id !== "launch") {
          const overflow = await page.evaluate(() => {
            const main = document.querySelector("main") as HTMLElement;
            return { scroll: main.scrollHeight - main.clientHeight, bottom: main.getBoundingClientRect().bottom };
          });
          expect(overflow.scroll, `${id} at ${size}`).toBeLessThanOrEqual(0);
          expect(overflow.bottom).toBeLessThanOrEqual(height);
        }
        if (size === "1000x640") expect(await clippedTexts(page), `${id} at ${size}`).toEqual([]);
      }
      await context.close();
    }
  }, 120_000);
});
