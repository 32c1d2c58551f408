import { mkdir } from "node:fs/promises";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Locator, Page } from "playwright-core";
import { artifactsDir, launchChromium, png, serveDist, type StaticSite } from "./support";

// Pages at the two window sizes the launcher is used at: they fit the window and survive bad records.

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

const sizes = [
  ["1180x720", 1180, 720],
  ["1000x640", 1000, 640],
] as const;

const picture = `data:image/png;base64,${png(1920, 1080, (x, y) => [40 + (x % 160), 90, 60 + (y % 120), 255]).toString("base64")}`;
const texture = `data:image/png;base64,${png(64, 64, (x) => [60 + x * 2, 90, 140, 255]).toString("base64")}`;

/** Mock set-up text: `body` runs with `control`, `now`, `picture` and `texture` in scope. */
const mockSetup = (body: string) =>
  `(control) => { const now = Math.floor(Date.now() / 1000); const picture = ${JSON.stringify(picture)};
     const texture = ${JSON.stringify(texture)}; ${body} }`;

const shotsReply = (count: number) =>
  `control.reply("screenshots_list", Array.from({ length: ${count} }, (_, index) => ({ id: "shot-" + index + ".png",
     name: "shot-" + index, path: picture, width: 1920, height: 1080, sizeBytes: 1500000, takenAt: now - index * 3600 })));`;

const skinsReply = (count: number) =>
  `control.reply("skins_list", Array.from({ length: ${count} }, (_, index) => ({ id: index < 6 ? "mine-" + index : "preset:p" + index,
     name: "Skin " + index, nameKey: null, textureUrl: texture, model: "classic", source: index < 6 ? "account" : "preset",
     equipped: index === 0 })));`;

async function open(width: number, height: number, setup: string, language = "en"): Promise<{ page: Page; errors: string[] }> {
  const context = await browser.newContext({ viewport: { width, height }, locale: language === "en" ? "en-US" : "ru-RU" });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  await page.addInitScript(`window.__VELMORA_MOCK_SETUP__ = ${setup}; localStorage.setItem("velmora.locale", "${language}");`);
  await page.goto(`${site.origin}/?mock`);
  await page.waitForFunction(() => window.__VELMORA_STORE__?.getState().initialized === true);
  await page.waitForFunction(() => !document.documentElement.classList.contains("brand-reveal-active"));
  return { page, errors };
}

async function goTo(page: Page, label: string): Promise<void> {
  await page.getByRole("button", { name: label, exact: true }).click();
  await page.waitForFunction(() => document.getAnimations().length === 0);
}

type Box = { x: number; y: number; width: number; height: number };
const boxOf = async (locator: Locator): Promise<Box> => {
  const box = await locator.boundingBox();
  if (!box) throw new Error("not laid out");
  return box;
};
const inside = (inner: Box, outer: Box) =>
  inner.x >= outer.x - 0.5 &&
  inner.y >= outer.y - 0.5 &&
  inner.x + inner.width <= outer.x + outer.width + 0.5 &&
  inner.y + inner.height <= outer.y + outer.height + 0.5;

describe("screenshot viewer", () => {
  test.each(sizes.flatMap(([name, width, height]) => [2, 60].map((count) => [name, width, height, count] as const)))(
    "at %s (%i×%i) with %i shots the picture and every button lie inside the window",
    async (name, width, height, count) => {
      const { page } = await open(width, height, mockSetup(shotsReply(count)));
      await goTo(page, "Screenshots");
      const window = { x: 0, y: 0, width, height };
      // The heading stays while the list scrolls under it.
      const heading = page.getByRole("heading", { name: "Screenshots" });
      const headingBefore = await boxOf(heading);
      const tiles = page.locator("[data-shot]");
      await tiles.last().scrollIntoViewIfNeeded();
      expect(await boxOf(heading)).toEqual(headingBefore);
      await tiles.last().getByRole("button", { name: /^Open/ }).click();
      const viewer = page.getByTestId("screenshot-viewer");
      const image = viewer.locator("img");
      await image.waitFor();
      await page.waitForFunction(() => (document.querySelector("[data-testid=screenshot-viewer] img") as HTMLImageElement)?.complete);
      const shown = await boxOf(image);
      expect(inside(shown, window), `picture ${JSON.stringify(shown)}`).toBe(true);
      expect(shown.height / height).toBeGreaterThanOrEqual(0.4);
      for (const button of await viewer.getByRole("button").all()) {
        expect(inside(await boxOf(button), window), String(await button.textContent())).toBe(true);
      }
      // The backdrop covers the whole page area under the header, edges included.
      const area = await boxOf(page.locator("main"));
      expect(await boxOf(viewer)).toEqual(area);
      await page.screenshot({ path: `${artifactsDir}/viewer-${count}-${name}.png` });
      await page.context().close();
    },
  );

  test("10,000 screenshots open with only the tiles in view built, and more tiles come as the list scrolls", async () => {
    const { page } = await open(1180, 720, mockSetup(shotsReply(10_000)));
    const elapsed = await page.evaluate(async () => {
      const start = performance.now();
      const button = [...document.querySelectorAll("nav button")].find((node) => node.textContent === "Screenshots");
      (button as HTMLButtonElement).click();
      // Woken by the page's own changes.
      await new Promise<void>((resolve) => {
        const built = () => document.querySelector("[data-shot]") !== null;
        if (built()) return resolve();
        const watch = new MutationObserver(() => {
          if (!built()) return;
          watch.disconnect();
          resolve();
        });
        watch.observe(document.body, { childList: true, subtree: true });
      });
      // The page answers: a frame is painted and a task runs after it.
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      return performance.now() - start;
    });
    // A figure to read, not a bound: the machine is shared. What keeps it small is asserted below.
    console.log(`10,000 screenshots: page answered after ${elapsed.toFixed(0)} ms`);
    const rendered = await page.locator("[data-shot]").count();
    expect(rendered).toBeLessThan(400);
    await page.locator("[data-shot]").last().scrollIntoViewIfNeeded();
    await expect.poll(() => page.locator("[data-shot]").count()).toBeGreaterThan(rendered);
    await page.context().close();
  });
});

describe("wardrobe", () => {
  test.each(sizes)("at %s with 26 skins the preview panel's buttons and canvas lie inside the window and the panel", async (name, width, height) => {
    const { page } = await open(width, height, mockSetup(skinsReply(26)));
    await goTo(page, "Wardrobe");
    await expect.poll(() => page.getByRole("button", { name: "Walk" }).isEnabled(), { timeout: 15_000 }).toBe(true);
    const window = { x: 0, y: 0, width, height };
    const panel = await boxOf(page.getByTestId("skin-drop"));
    expect(inside(panel, window)).toBe(true);
    const canvas = await boxOf(page.getByTestId("skin-preview"));
    expect(inside(canvas, panel), `canvas ${JSON.stringify(canvas)} in ${JSON.stringify(panel)}`).toBe(true);
    // The drawing keeps its proportions when it is scaled down.
    expect(canvas.width / canvas.height).toBeCloseTo(260 / 340, 1);
    for (const button of await page.getByTestId("skin-drop").getByRole("button").all()) {
      const box = await boxOf(button);
      expect(inside(box, panel) && inside(box, window), `${await button.textContent()} at ${JSON.stringify(box)}`).toBe(true);
    }
    await page.screenshot({ path: `${artifactsDir}/wardrobe-26-${name}.png` });
    await page.context().close();
  });

  test("a skin with neither name nor key keeps the header and shows an error in the page", async () => {
    const { page, errors } = await open(
      1000,
      640,
      mockSetup(`control.reply("skins_list", [{ id: "broken", name: null, nameKey: null, textureUrl: texture, model: "classic",
        source: "account", equipped: true }]);`),
    );
    await goTo(page, "Wardrobe");
    await page.getByRole("alert").filter({ hasText: "This page could not be shown." }).waitFor();
    for (const label of ["Play", "Wardrobe", "Mods", "Screenshots", "Settings", "Minimize", "Maximize", "Close window"]) {
      await expect.poll(() => page.getByRole("button", { name: label, exact: true }).isVisible()).toBe(true);
    }
    expect(errors.some((text) => text.includes("A page failed to render"))).toBe(true);
    await page.screenshot({ path: `${artifactsDir}/page-error-1000x640.png` });
    // The way back works.
    await page.getByRole("button", { name: "Back to launch" }).click();
    await expect.poll(() => page.evaluate(() => window.__VELMORA_STORE__?.getState().page)).toBe("launch");
    await page.context().close();
  });

  test("the delete question is modal: focus starts on keep, Tab stays inside, Esc keeps the skin", async () => {
    const { page } = await open(1000, 640, mockSetup(skinsReply(8)));
    await goTo(page, "Wardrobe");
    await page.getByRole("button", { name: "Delete skin" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Keep");
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      expect(await page.evaluate(() => document.activeElement?.closest("[role=alertdialog]") !== null), key).toBe(true);
    }
    await page.screenshot({ path: `${artifactsDir}/wardrobe-delete-question-1000x640.png` });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await page.evaluate(() => window.__VELMORA_MOCK__?.callsOf("skins_delete").length)).toBe(0);
    expect(await page.locator("[data-skin='mine-0']").count()).toBe(1);
    await page.context().close();
  });

  test("a texture that fails shows the failure instead of the previous skin, and nothing goes unhandled", async () => {
    const { page, errors } = await open(
      1180,
      720,
      mockSetup(`control.reply("skins_list", [
        { id: "good", name: "Good", nameKey: null, textureUrl: texture, model: "classic", source: "account", equipped: true },
        { id: "gone", name: "Gone", nameKey: null, textureUrl: "/textures/missing.png", model: "classic", source: "account", equipped: false }]);`),
    );
    await goTo(page, "Wardrobe");
    await expect.poll(() => page.getByRole("button", { name: "Walk" }).isEnabled(), { timeout: 15_000 }).toBe(true);
    await page.locator("[data-skin='gone']").click();
    await page.locator("[data-preview='failed']").getByText("Could not load local skin data.").waitFor();
    await page.locator("[data-skin='good']").click();
    await page.locator("[data-preview='viewer']").waitFor();
    expect(errors.filter((text) => !text.includes("404") && !text.startsWith("Failed to load resource"))).toEqual([]);
    await page.context().close();
  });
});

describe("mods", () => {
  test("500 mods: the heading stays, a failed icon falls back, a long version leaves the name its room", async () => {
    const { page } = await open(
      1000,
      640,
      mockSetup(`control.reply("mods_list", Array.from({ length: 500 }, (_, index) => ({ id: "mod-" + index, name: "Mod number " + index,
        description: index % 2 ? null : "A description of the mod", version: index === 0 ? "1.20.1-forge-47.2.0-build.1234567890-release-candidate" : "1.0." + index,
        iconUrl: index === 0 ? "/icons/missing.png" : null, enabled: index % 3 === 0 })));`),
    );
    const started = Date.now();
    await goTo(page, "Mods");
    await page.locator("[data-mod='mod-499']").waitFor({ state: "attached" });
    console.log(`500 mods: list shown after ${Date.now() - started} ms`);
    const first = page.locator("[data-mod='mod-0']");
    await first.locator("[data-icon='fallback']").waitFor();
    expect(await first.locator("img").count()).toBe(0);
    const name = await boxOf(first.getByText("Mod number 0", { exact: true }));
    expect(name.width).toBeGreaterThan(80);
    const heading = await boxOf(page.getByRole("heading", { name: "Optional mods" }));
    await page.locator("[data-mod='mod-499']").scrollIntoViewIfNeeded();
    await page.locator("[data-mod='mod-499']").getByRole("switch").click();
    await expect.poll(() => page.evaluate(() => window.__VELMORA_MOCK__?.callsOf("mods_set_enabled").length)).toBe(1);
    expect(await boxOf(page.getByRole("heading", { name: "Optional mods" }))).toEqual(heading);
    await page.context().close();
  });
});

describe("settings", () => {
  test("fast typing keeps every character; a size below the limits names them", async () => {
    const { page } = await open(1000, 640, mockSetup(""));
    await goTo(page, "Settings");
    const width = page.getByLabel("Width");
    const height = page.getByLabel("Height");
    for (const [w, h] of [["1280", "720"], ["1920", "1080"], ["2560", "1440"]]) {
      await width.click({ clickCount: 3 });
      await page.keyboard.type(w, { delay: 0 });
      await height.click({ clickCount: 3 });
      await page.keyboard.type(h, { delay: 0 });
      expect([await width.inputValue(), await height.inputValue()]).toEqual([w, h]);
      await page.getByRole("button", { name: "Apply" }).click();
      await expect
        .poll(() => page.evaluate(() => window.__VELMORA_MOCK__?.callsOf("settings_set").at(-1)?.args.patch))
        .toEqual({ windowWidth: Number(w), windowHeight: Number(h) });
    }
    await width.fill("128");
    await height.fill("72");
    await page.getByRole("button", { name: "Apply" }).click();
    await page.getByRole("status").filter({ hasText: "from 320 x 240 to 7680 x 4320" }).waitFor();
    // With the page at its top the fields sit in the window's lower band; five toasts (as many as show) are on
    // screen, and the fields still take the pointer and the keys.
    await page.evaluate(() => {
      document.querySelector("main [class*='overflow-y-auto']")?.scrollTo(0, 0);
      for (let index = 0; index < 5; index++) window.__VELMORA_STORE__?.getState().toast(`Toast number ${index}`, "info");
    });
    await expect.poll(() => page.getByRole("status").count()).toBe(5);
    for (const [field, text] of [[width, "1366"], [height, "768"]] as const) {
      const box = await boxOf(field);
      const reached = await page.evaluate(
        ([x, y]) => document.elementFromPoint(x, y)?.tagName,
        [box.x + box.width / 2, box.y + box.height / 2] as const,
      );
      expect(reached).toBe("INPUT");
      await field.click({ clickCount: 3 });
      await page.keyboard.type(text, { delay: 0 });
    }
    expect([await width.inputValue(), await height.inputValue()]).toEqual(["1366", "768"]);
    // The stack sits where it covers none of the fields nor the Apply button.
    const stack = await boxOf(page.getByRole("status").first().locator(".."));
    for (const control of [width, height, page.getByRole("button", { name: "Apply" })]) {
      const box = await boxOf(control);
      const apart =
        stack.x + stack.width <= box.x ||
        box.x + box.width <= stack.x ||
        stack.y + stack.height <= box.y ||
        box.y + box.height <= stack.y;
      expect(apart).toBe(true);
    }
    await page.screenshot({ path: `${artifactsDir}/settings-range-1000x640.png` });
    await page.context().close();
  });
});

describe("small faults", () => {
  test("a long failure detail shows two whole lines ending in an ellipsis; the log panel hides the page behind it", async () => {
    const { page } = await open(1000, 640, mockSetup(""));
    await page.evaluate(() =>
      window.__VELMORA_STORE__?.setState({
        progress: { phase: "failed", messageKey: "ui.launch.feedback.failed", messageArgs: ["a very long failure text ".repeat(20)],
          fraction: null, transferredBytes: null, totalBytes: null, bytesPerSecond: null },
      }),
    );
    const detail = page.locator(".daily-state-detail");
    await detail.waitFor();
    const look = await detail.evaluate((node) => {
      const style = getComputedStyle(node);
      return { clamp: style.webkitLineClamp, lines: node.clientHeight / parseFloat(style.lineHeight) };
    });
    expect(look.clamp).toBe("2");
    expect(look.lines).toBeCloseTo(2, 1);

    await page.getByRole("button", { name: "Logs", exact: true }).click();
    const panel = page.getByRole("region", { name: "Log" });
    await panel.waitFor();
    expect(await panel.evaluate((node) => getComputedStyle(node).backgroundColor)).toBe("rgb(27, 28, 31)");
    await page.screenshot({ path: `${artifactsDir}/launch-failed-log-1000x640.png` });
    await page.context().close();
  });
});

