import { mkdir } from "node:fs/promises";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { artifactsDir, launchChromium, openInterface, png, quietSettings, scriptedShell, serveDist, type StaticSite } from "./support";

// What the page does when left alone: nothing draws that nobody sees, and what moves moves cheaply.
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

type Watched = Window & { __renders: number; __pendingFrames: Set<number> };

// Counts the frames asked for and not yet run, and the figure's renders: each ends with one full-screen pass
// (drawArrays; the figure's boxes are drawn with drawElements).
function watchFramesAndRenders(): void {
  const page = window as unknown as Watched;
  page.__renders = 0;
  page.__pendingFrames = new Set();
  const request = window.requestAnimationFrame.bind(window);
  const cancel = window.cancelAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => {
    const id = request((time) => {
      page.__pendingFrames.delete(id);
      callback(time);
    });
    page.__pendingFrames.add(id);
    return id;
  };
  window.cancelAnimationFrame = (id) => {
    page.__pendingFrames.delete(id);
    cancel(id);
  };
  for (const context of [WebGLRenderingContext, WebGL2RenderingContext]) {
    const draw = context.prototype.drawArrays;
    context.prototype.drawArrays = function (...args: Parameters<typeof draw>) {
      page.__renders++;
      return draw.apply(this, args);
    };
  }
}

const renders = (page: Page) => page.evaluate(() => (window as unknown as Watched).__renders);
const nextFrames = (page: Page, count: number) =>
  page.evaluate(
    (frames) =>
      new Promise<void>((resolve) => {
        const step = (left: number) => (left === 0 ? resolve() : requestAnimationFrame(() => step(left - 1)));
        step(frames);
      }),
    count,
  );
// Nothing of the page waits for a frame: no loop is running.
const waitForNoFrameAsked = (page: Page) =>
  page.waitForFunction(() => (window as unknown as Watched).__pendingFrames.size === 0, undefined, { polling: 100, timeout: 10_000 });

// A 64x64 skin, red on the left and blue on the right, so a turn of the figure changes the picture.
const twoColourSkin = `data:image/png;base64,${png(64, 64, (x) => (x < 32 ? [200, 40, 40, 255] : [40, 60, 200, 255])).toString("base64")}`;

// The interface with the frame and draw counters, on the Wardrobe once its figure can walk.
async function openWardrobe(setup: string) {
  const { page } = await openInterface(browser, site.origin, { setup, beforeLoad: (opened) => opened.addInitScript(watchFramesAndRenders) });
  await page.waitForFunction(() => window.__VELMORA_STORE__?.getState().initialized === true);
  await page.waitForFunction(() => !document.documentElement.classList.contains("brand-reveal-active"));
  await page.getByRole("button", { name: "Wardrobe", exact: true }).click();
  const walk = page.getByRole("button", { name: "Walk" });
  await expect.poll(() => walk.isEnabled(), { timeout: 15_000 }).toBe(true);
  return { page, walk };
}

describe("the Wardrobe's 3-D figure", () => {
  test("draws once per change: at rest nothing, turned by the pointer, and while walking fewer times than frames", async () => {
    const setup = `(control) => {
      control.reply("skins_list", [{ id: "mine", name: "mine", nameKey: null, textureUrl: "${twoColourSkin}", model: "classic",
        source: "account", equipped: true }]);
    }`;
    const { page, walk } = await openWardrobe(setup);
    await page.waitForFunction(() => document.getAnimations().length === 0);

    // Drawn with its skin, then left alone: no frame is asked for and nothing is drawn over the next frames.
    await waitForNoFrameAsked(page);
    const drawn = await renders(page);
    expect(drawn).toBeGreaterThan(0);
    const figure = page.getByTestId("skin-preview");
    const still = await figure.screenshot();
    await nextFrames(page, 10);
    expect(await renders(page)).toBe(drawn);

    // Turned by the pointer: drawn anew, and the picture changes; then at rest again.
    const box = (await figure.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 80, box.y + box.height / 2, { steps: 8 });
    await page.mouse.up();
    await page.mouse.move(0, 0);
    await waitForNoFrameAsked(page);
    expect(await renders(page)).toBeGreaterThan(drawn);
    expect((await figure.screenshot()).equals(still)).toBe(false);

    // Walking: drawn on and on, but not on every frame.
    await walk.click();
    await page.getByRole("button", { name: "Pause" }).waitFor();
    const walkStart = await renders(page);
    await nextFrames(page, 60);
    const walked = (await renders(page)) - walkStart;
    expect(walked).toBeGreaterThan(2);
    expect(walked).toBeLessThan(45);
    await page.screenshot({ path: `${artifactsDir}/wardrobe-walking.png` });

    // Paused: back to the rest pose, drawn once, and nothing more.
    await page.getByRole("button", { name: "Pause" }).click();
    await waitForNoFrameAsked(page);
    const paused = await renders(page);
    await nextFrames(page, 10);
    expect(await renders(page)).toBe(paused);
    await page.context().close();
  }, 60_000);
});

describe("the Wardrobe's figure whose texture fails", () => {
  test("walking, then a skin that cannot be loaded: the failure shows, nothing is drawn, and the walk has ended", async () => {
    const setup = `(control) => {
      control.reply("skins_list", [
        { id: "good", name: "Good", nameKey: null, textureUrl: "${twoColourSkin}", model: "classic", source: "account", equipped: true },
        { id: "gone", name: "Gone", nameKey: null, textureUrl: "/textures/missing.png", model: "classic", source: "account", equipped: false }]);
    }`;
    const { page, walk } = await openWardrobe(setup);
    await walk.click();
    await page.getByRole("button", { name: "Pause" }).waitFor();
    const walkStart = await renders(page);
    await nextFrames(page, 30);
    expect(await renders(page)).toBeGreaterThan(walkStart);

    await page.locator("[data-skin='gone']").click();
    await page.locator("[data-preview='failed']").getByText("Could not load local skin data.").waitFor();
    // While the failure shows: no frame asked for, nothing drawn over the next frames.
    await waitForNoFrameAsked(page);
    const failed = await renders(page);
    await nextFrames(page, 30);
    expect(await renders(page)).toBe(failed);
    await page.screenshot({ path: `${artifactsDir}/wardrobe-failed-texture-after-walk.png` });
    // The walk has ended: the button offers a walk again, once there is a figure to walk.
    expect(await page.getByRole("button", { name: "Pause" }).count()).toBe(0);
    expect(await walk.isDisabled()).toBe(true);

    await page.locator("[data-skin='good']").click();
    await page.locator("[data-preview='viewer']").waitFor();
    await expect.poll(() => walk.isEnabled()).toBe(true);
    await waitForNoFrameAsked(page);
    const shown = await renders(page);
    expect(shown).toBeGreaterThan(failed);
    await nextFrames(page, 10);
    expect(await renders(page)).toBe(shown);
    await walk.click();
    await page.getByRole("button", { name: "Pause" }).waitFor();
    await nextFrames(page, 30);
    expect(await renders(page)).toBeGreaterThan(shown + 2);
    await page.context().close();
  }, 60_000);
});

describe("the launch panel's sweep", () => {
  test("a phase without a fraction sweeps on the spinners' beat: every stepped animation starts together", async () => {
    const { page } = await openInterface(browser, site.origin);
    await page.waitForFunction(() => window.__VELMORA_STORE__?.getState().initialized === true);
    await page.waitForFunction(() => !document.documentElement.classList.contains("brand-reveal-active"));
    const emit = (progress: object) =>
      page.evaluate((payload) => window.__VELMORA_MOCK__?.emit("launch://progress", payload), {
        messageKey: null, messageArgs: [], fraction: null, transferredBytes: null, totalBytes: null, bytesPerSecond: null, ...progress,
      });
    // A known fraction first, so the spinners are already turning when the sweep comes.
    await emit({ phase: "syncingRuntime", fraction: 0.4 });
    await page.waitForSelector('.daily-progress[data-indeterminate="false"]');
    await nextFrames(page, 3);
    await emit({ phase: "checkingAccess" });
    await page.waitForSelector('.daily-progress[data-indeterminate="true"]');
    const beat = () =>
      page.$eval(".daily-controls", (panel) =>
        panel.getAnimations({ subtree: true }).map((animation) => {
          const effect = animation.effect as KeyframeEffect;
          return {
            name: (animation as CSSAnimation).animationName,
            start: animation.startTime,
            step: `${getComputedStyle(effect.target!).animationTimingFunction} ${Number(effect.getComputedTiming().duration) / 10}`,
          };
        }),
      );
    await expect.poll(async () => new Set((await beat()).map((animation) => animation.start)).size).toBe(1);
    const animations = await beat();
    expect(animations.map((animation) => animation.name).sort()).toEqual(["daily-progress-sweep", "daily-spin", "daily-spin"]);
    expect(new Set(animations.map((animation) => animation.step))).toEqual(new Set(["steps(10) 130"]));
    await page.context().close();
  });
});

describe("screenshot placeholders", () => {
  test("with 400 shots, only the placeholders of previews on their way pulse", async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 720 }, locale: "en-US" });
    const page = await context.newPage();
    const now = Math.floor(Date.now() / 1000);
    await page.addInitScript(scriptedShell, {
      settings_get: { ...quietSettings, animations: "on" },
      window_material: "none",
      logs_tail: [],
      screenshots_list: Array.from({ length: 400 }, (_, index) => ({
        id: `shot-${index}.png`, name: `shot-${index}`, path: `/game/screenshots/shot-${index}.png`,
        width: 1920, height: 1080, sizeBytes: 400000 + index, takenAt: now - index * 600,
      })),
      screenshots_thumbnail: `data:image/png;base64,${png(16, 9, () => [90, 120, 150, 255]).toString("base64")}`,
    });
    await page.goto(site.origin);
    await page.getByRole("button", { name: "Screenshots", exact: true }).click();
    await page.locator('[data-shot="shot-0.png"] img').waitFor();
    // Once the previews near the view are in, nothing pulses, though many placeholders wait further down.
    await page.waitForFunction(
      () => document.getAnimations().filter((animation) => (animation as CSSAnimation).animationName === "pulse").length === 0,
      undefined,
      { polling: 100, timeout: 10_000 },
    );
    expect(await page.locator("[data-loading]").count()).toBeGreaterThan(20);
    await context.close();
  });
});

// How sharp the element's picture is: the largest step in brightness between neighbouring pixels, as a share of its
// range of brightness, so that a darker veil alone does not count as a blur. Letters and tile edges drawn sharp step
// most of their range from one pixel to the next; blurred, only a small part.
async function sharpness(page: Page, selector: string): Promise<number> {
  const picture = (await page.locator(selector).first().screenshot()).toString("base64");
  return page.evaluate(async (base64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${base64}`;
    await image.decode();
    const context = new OffscreenCanvas(image.width, image.height).getContext("2d")!;
    context.drawImage(image, 0, 0);
    const data = context.getImageData(0, 0, image.width, image.height).data;
    const light = (at: number) => (data[at] + data[at + 1] + data[at + 2]) / 3;
    let low = 255, high = 0, step = 0;
    for (let at = 0; at < data.length; at += 4) {
      low = Math.min(low, light(at));
      high = Math.max(high, light(at));
      if (at % (image.width * 4) !== 0) step = Math.max(step, Math.abs(light(at) - light(at - 4)));
    }
    return high > low ? step / (high - low) : 0;
  }, picture);
}

// WebKitGTK without compositing (the window without a GPU) draws no backdrop-filter at all: the same here.
const withoutBackdropFilters = (page: Page) =>
  page.addStyleTag({ content: "*, *::before, *::after, *::backdrop { backdrop-filter: none !important; }" });

describe("backdrops, also where backdrop-filter is not drawn", () => {
  test("the screenshot viewer's page lies blurred under it", async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 720 }, locale: "en-US" });
    const page = await context.newPage();
    const now = Math.floor(Date.now() / 1000);
    const picture = `data:image/png;base64,${png(320, 180, (x, y) => [60 + (x % 64) * 2, 90 + (y % 48) * 2, 150, 255]).toString("base64")}`;
    await page.addInitScript(scriptedShell, {
      settings_get: quietSettings,
      window_material: "none",
      logs_tail: [],
      screenshots_list: [0, 1, 2].map((index) => ({
        id: `2026-12-14_10.0${index}.00.png`, name: `2026-12-14_10.0${index}.00`, path: `/game/screenshots/${index}.png`,
        width: 320, height: 180, sizeBytes: 2_400_000, takenAt: now - index * 60,
      })),
      screenshots_thumbnail: picture,
      screenshots_read: picture,
    });
    await page.goto(site.origin);
    await withoutBackdropFilters(page);
    await page.getByRole("button", { name: "Screenshots", exact: true }).click();
    await page.locator('[data-shot="2026-12-14_10.00.00.png"] img').waitFor();
    // The third tile: beside the viewer's title and above its picture, nothing of the viewer lies over it.
    const tile = '[data-shot="2026-12-14_10.02.00.png"]';
    const sharp = await sharpness(page, tile);
    await page.locator('[data-shot="2026-12-14_10.00.00.png"] button[aria-label^="Open"]').click();
    await page.getByRole("dialog").locator("img").waitFor();
    await page.screenshot({ path: `${artifactsDir}/viewer-backdrop.png` });
    const veiled = await sharpness(page, tile);
    expect(sharp).toBeGreaterThan(0.5);
    expect(veiled).toBeLessThan(0.25);
    // The viewer itself stays sharp.
    expect(await page.getByRole("dialog").evaluate((node) => getComputedStyle(node.parentElement!).filter)).toBe("none");
    await context.close();
  });

  test("a news post's dialog lies over the frame blurred, itself sharp", async () => {
    const setup = `(control) => {
      control.reply("news_list", [
        { id: 1, title: "Winter festival on Thornvale", excerpt: null, content: "Ice maze and lanterns.", imageUrl: null,
          publishedAt: "2026-12-10T10:00:00Z" },
      ]);
    }`;
    const { page } = await openInterface(browser, site.origin, { setup });
    await page.waitForSelector(".daily-news-item");
    await withoutBackdropFilters(page);
    await page.waitForFunction(() => !document.documentElement.classList.contains("brand-reveal-active"));
    await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished)));
    const sharpPage = await sharpness(page, ".launcher-header");
    await page.locator(".daily-news-item").first().click();
    const dialog = page.locator("dialog.daily-reader");
    await dialog.waitFor();
    await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
    await page.screenshot({ path: `${artifactsDir}/news-dialog-backdrop.png` });
    expect(sharpPage).toBeGreaterThan(0.5);
    expect(await sharpness(page, ".launcher-header")).toBeLessThan(0.25);
    expect(await sharpness(page, "dialog.daily-reader .launch-dialog-header")).toBeGreaterThan(0.5);
    await dialog.getByRole("button", { name: "Close", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await sharpness(page, ".launcher-header")).toBeGreaterThan(0.5);
    await page.context().close();
  });
});

describe("tooltips", () => {
  test("a tooltip shown goes when the window is resized", async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 720 }, locale: "en-US" });
    const page = await context.newPage();
    await page.addInitScript(scriptedShell, { settings_get: quietSettings, window_material: "none", logs_tail: [] });
    await page.goto(site.origin);
    const account = page.locator(".launcher-account");
    await expect.poll(() => account.isEnabled()).toBe(true);
    await account.hover();
    await page.getByRole("tooltip").waitFor();
    // Only lower: the account button stays under the pointer, which alone would not take the tooltip away.
    await page.setViewportSize({ width: 1180, height: 640 });
    await page.getByRole("tooltip").waitFor({ state: "detached", timeout: 10_000 });
    await context.close();
  });
});
