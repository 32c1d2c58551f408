import { mkdir } from "node:fs/promises";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { animationsSettled, artifactsDir, launchChromium, openInterface, quietSettings, scriptedShell, serveDist, type StaticSite } from "./support";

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

const calls = (page: Page, name: string) =>
  page.evaluate((command) => window.__VELMORA_MOCK__?.callsOf(command).length ?? -1, name);

async function waitForFrame(page: Page): Promise<void> {
  await page.waitForFunction(() => window.__VELMORA_STORE__?.getState().initialized === true);
  await page.waitForFunction(() => !document.documentElement.classList.contains("brand-reveal-active"));
}

describe("application frame", () => {
  test("paints the dark gold frame with header and navigation, then reveals the window once", async () => {
    const { page, problems } = await openInterface(browser, site.origin, {
      // Record what was on screen when the window was asked to show itself.
      // A frame counter, running from the document's start, notes the first frame with the header.
      beforeLoad: (page) =>
        page.addInitScript(() => {
          const w = window as unknown as { __frames: number; __headerFrame: number | null };
          w.__frames = 0;
          w.__headerFrame = null;
          const tick = () => {
            w.__frames += 1;
            if (w.__headerFrame === null && document.querySelector(".launcher-header")) w.__headerFrame = w.__frames;
            requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
        }),
      setup: `(control) => control.reply("window_show", () => {
        window.__shownWith = {
          header: document.querySelector(".launcher-header") !== null,
          painted: window.__headerFrame !== null && window.__frames > window.__headerFrame,
        };
        return null;
      })`,
    });
    await waitForFrame(page);
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(200);

    expect(await calls(page, "window_show")).toBe(1);
    expect(await page.evaluate(() => (window as unknown as { __shownWith: unknown }).__shownWith)).toEqual({
      header: true,
      painted: true,
    });

    const look = await page.evaluate(() => {
      const frame = getComputedStyle(document.querySelector(".app-frame") as Element);
      const current = document.querySelector(".launcher-nav [aria-current=page]") as Element;
      return {
        frameBackground: frame.backgroundColor,
        bodyFont: getComputedStyle(document.body).fontFamily,
        navLabels: [...document.querySelectorAll(".launcher-nav button")].map((button) => button.textContent),
        underline: getComputedStyle(current, "::after").backgroundColor,
        account: document.querySelector(".launcher-account")?.textContent,
        material: document.documentElement.dataset.material,
        fontsLoaded: document.fonts.check('16px "PT Sans"') && document.fonts.check('600 24px "EB Garamond"'),
      };
    });
    expect(look).toEqual({
      frameBackground: "rgb(19, 19, 21)",
      bodyFont: expect.stringContaining("PT Sans"),
      navLabels: ["Play", "Wardrobe", "Mods", "Screenshots", "Settings"],
      underline: "rgb(190, 154, 60)",
      account: "Aldric",
      material: "none",
      fontsLoaded: true,
    });

    await mkdir(artifactsDir, { recursive: true });
    await page.screenshot({ path: `${artifactsDir}frame-1180x720.png` });
    expect(problems).toEqual([]);
    await page.context().close();
  });

  test("page shortcuts switch pages and browser keys and the context menu do nothing", async () => {
    const { page, problems } = await openInterface(browser, site.origin);
    await waitForFrame(page);

    await page.keyboard.press("Control+2");
    await page.waitForSelector('main.launcher-page[data-page="accounts"]');
    expect(await page.getAttribute(".launcher-account", "aria-current")).toBe("page");

    for (const key of ["Control+7", "Control+0", "Control+Alt+1"]) await page.keyboard.press(key);
    expect(await page.getAttribute("main.launcher-page", "data-page")).toBe("accounts");

    await page.keyboard.press("Control+5");
    await page.waitForSelector('main.launcher-page[data-page="screenshots"]');

    // Listeners added after the guards see whether the default was cancelled.
    await page.evaluate(() => {
      const seen: Record<string, boolean> = {};
      (window as unknown as { __seen: typeof seen }).__seen = seen;
      window.addEventListener("keydown", (event) => (seen[event.key] = event.defaultPrevented));
      window.addEventListener("contextmenu", (event) => (seen.contextmenu = event.defaultPrevented));
      (window as unknown as { __marker: number }).__marker = 1;
    });
    await page.keyboard.press("F5");
    await page.keyboard.press("Control+r");
    await page.keyboard.press("Control+p");
    await page.mouse.click(600, 400, { button: "right" });
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => (window as unknown as { __marker?: number }).__marker)).toBe(1);
    expect(await page.evaluate(() => (window as unknown as { __seen: unknown }).__seen)).toEqual({
      F5: true,
      Control: false,
      r: true,
      p: true,
      contextmenu: true,
    });
    expect(await calls(page, "window_show")).toBe(1);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  test("the log panel keeps the newest 1,000 game lines", async () => {
    const { page } = await openInterface(browser, site.origin);
    await waitForFrame(page);
    // While the game runs the panel shows the game's own lines, not the launcher log.
    await page.evaluate(() => {
      window.__VELMORA_MOCK__?.emit("launch://progress", {
        phase: "running",
        messageKey: null,
        messageArgs: [],
        fraction: null,
        transferredBytes: null,
        totalBytes: null,
        bytesPerSecond: null,
      });
      for (let line = 1; line <= 1001; line++) window.__VELMORA_MOCK__?.emit("game://log", `line ${line}`);
    });
    await page.getByRole("button", { name: "Logs" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".launcher-log-line").length === 1000);
    const lines = await page.$$eval(".launcher-log-line", (nodes) => [nodes[0].textContent, nodes[999].textContent]);
    expect(lines).toEqual(["line 2", "line 1001"]);
    await page.context().close();
  });

  test("drop notices that leave with the oldest lines stay in the log panel, counted together and in sight at its end", async () => {
    const { page } = await openInterface(browser, site.origin);
    await waitForFrame(page);
    await page.evaluate(() => {
      window.__VELMORA_MOCK__?.emit("launch://progress", {
        phase: "running", messageKey: null, messageArgs: [], fraction: null, transferredBytes: null, totalBytes: null, bytesPerSecond: null,
      });
    });
    await page.getByRole("button", { name: "Logs" }).click();
    // The window's batches during a flood: the notice for the lines dropped before it, then more lines than the panel keeps.
    const batch = (first: number, dropped: number) =>
      page.evaluate(
        ([from, count]) => {
          window.__VELMORA_MOCK__?.emit("game://log", { line: `[Velmora] ${count} lines of game output dropped: the log could not keep up`, droppedLines: count });
          for (let line = from; line < from + 1300; line++) window.__VELMORA_MOCK__?.emit("game://log", `line ${line} ${"x".repeat(180)}`);
        },
        [first, dropped],
      );
    const notices = () =>
      page.$$eval(".launcher-log-line", (nodes) => nodes.map((node) => node.textContent ?? "").filter((text) => text.startsWith("[Velmora]")));
    await batch(0, 4000);
    await page.waitForFunction(() => [...document.querySelectorAll(".launcher-log-line")].at(-1)?.textContent?.startsWith("line 1299 "));
    expect(await notices()).toEqual(["[Velmora] 4000 lines of game output dropped: the log could not keep up"]);
    await batch(1300, 2500);
    await page.waitForFunction(() => [...document.querySelectorAll(".launcher-log-line")].at(-1)?.textContent?.startsWith("line 2599 "));
    expect(await notices()).toEqual(["[Velmora] 6500 lines of game output dropped: the log could not keep up"]);
    await animationsSettled(page);
    // The view is at the last line, and the notice shows at the top of it.
    const seen = await page.evaluate(() => {
      const list = document.querySelector(".launcher-log-lines")!.getBoundingClientRect();
      const lines = [...document.querySelectorAll(".launcher-log-line")];
      const notice = lines.find((line) => line.textContent?.startsWith("[Velmora]"))!.getBoundingClientRect();
      const last = lines[lines.length - 1].getBoundingClientRect();
      return { noticeTop: notice.top - list.top, noticeBottom: notice.bottom - list.bottom, lastBelow: last.bottom - list.bottom };
    });
    expect(seen.noticeTop).toBeGreaterThanOrEqual(0);
    expect(seen.noticeBottom).toBeLessThan(0);
    expect(seen.lastBelow).toBeLessThanOrEqual(0);
    await page.screenshot({ path: `${artifactsDir}/log-panel-drop-notice.png` });
    await page.context().close();
  });

  test("the log panel opens at its last line at a device pixel ratio of 2, every time", async () => {
    // The launcher's own log as logs_tail gives it: short lines and long ones that wrap over several rows.
    const logLines = Array.from({ length: 1000 }, (_, index) => {
      const head = `2026-03-07T09:14:${String(index % 60).padStart(2, "0")}.481937Z INFO velmora_lib::sync::modpack: line ${index}`;
      return index % 3 === 0 ? `${head} ${"checked a file of the modpack against its manifest; ".repeat(1 + (index % 7))}` : head;
    });
    const context = await browser.newContext({ viewport: { width: 1180, height: 720 }, deviceScaleFactor: 2, locale: "en-US" });
    const page = await context.newPage();
    await page.addInitScript(scriptedShell, { settings_get: quietSettings, window_material: "none", logs_tail: logLines });
    await page.goto(site.origin);
    const logs = page.getByRole("button", { name: "Logs" });
    const panel = page.locator('section[aria-label="Log"]');
    for (let opening = 1; opening <= 5; opening++) {
      await logs.click();
      await page.waitForFunction(() => document.querySelectorAll(".launcher-log-line").length === 1000);
      await animationsSettled(page);
      // Two frames: whatever the first one laid out has been drawn and observed.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const seen = await panel.evaluate((section) => {
        const list = section.querySelector(".launcher-log-lines")!.getBoundingClientRect();
        const lines = [...section.querySelectorAll(".launcher-log-line")];
        const last = lines[lines.length - 1].getBoundingClientRect();
        return { last: lines[lines.length - 1].textContent?.slice(0, 80), below: last.bottom - list.bottom, listHeight: list.height };
      });
      expect(seen.last, `opening ${opening}`).toBe(logLines[999].slice(0, 80));
      // The last line's bottom is in view (the list's padding lies below it).
      expect(seen.below, `opening ${opening}`).toBeLessThanOrEqual(0);
      await panel.getByRole("button", { name: "Close" }).click();
      await panel.waitFor({ state: "detached" });
    }
    await context.close();
  });

  test("sharing the log keeps its last line in view", async () => {
    const logLines = Array.from({ length: 300 }, (_, index) => `2026-03-07T09:14:02.481937Z INFO velmora_lib::launch::process: line ${index}`);
    const context = await browser.newContext({ viewport: { width: 1180, height: 720 }, locale: "en-US" });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: site.origin });
    const page = await context.newPage();
    await page.addInitScript(scriptedShell, {
      settings_get: quietSettings, window_material: "none", logs_tail: logLines, logs_share: "https://mclo.gs/Sh4r3d",
    });
    await page.goto(site.origin);
    await page.getByRole("button", { name: "Logs" }).click();
    const panel = page.locator('section[aria-label="Log"]');
    await page.waitForFunction(() => document.querySelectorAll(".launcher-log-line").length === 300);
    await animationsSettled(page);
    await panel.locator('button[title^="Upload the log"]').click();
    await panel.getByText("https://mclo.gs/Sh4r3d").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("https://mclo.gs/Sh4r3d");
    // Two frames: the link's row has been laid out and observed.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const seen = await panel.evaluate((section) => {
      const list = section.querySelector(".launcher-log-lines")!.getBoundingClientRect();
      const lines = [...section.querySelectorAll(".launcher-log-line")];
      const last = lines[lines.length - 1];
      return { last: last.textContent, below: last.getBoundingClientRect().bottom - list.bottom };
    });
    expect(seen.last).toBe(logLines[299]);
    expect(seen.below).toBeLessThanOrEqual(0);
    await page.screenshot({ path: `${artifactsDir}/log-panel-shared.png` });
    await context.close();
  });

  test("toasts added a second apart each leave 5,200 ms after they came", async () => {
    const { page } = await openInterface(browser, site.origin, {
      beforeLoad: (page) => page.clock.install(),
    });
    await page.waitForFunction(() => window.__VELMORA_STORE__?.getState().initialized === true);
    await page.clock.pauseAt(Date.now() + 5_000);
    const toastTexts = () => page.$$eval(".launcher-toast", (nodes) => nodes.map((node) => node.textContent));

    await page.evaluate(() => window.__VELMORA_STORE__?.getState().toast("first"));
    await page.clock.runFor(1000);
    await page.evaluate(() => window.__VELMORA_STORE__?.getState().toast("second", "success"));
    await page.clock.runFor(4199);
    expect(await toastTexts()).toEqual(["first", "second"]);
    await page.clock.runFor(1);
    expect(await toastTexts()).toEqual(["second"]);
    await page.clock.runFor(999);
    expect(await toastTexts()).toEqual(["second"]);
    await page.clock.runFor(1);
    expect(await toastTexts()).toEqual([]);
    await page.context().close();
  });
});

describe("page tooltips in Chromium", () => {
  test("the log's share button, near the right edge, gets its tooltip on one line at natural width inside the window", async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 720 }, locale: "en-US" });
    const page = await context.newPage();
    await page.addInitScript(scriptedShell, { settings_get: quietSettings, window_material: "none", logs_tail: ["a log line"] });
    await page.goto(site.origin);
    await page.getByRole("button", { name: "Logs" }).click();
    const share = page.locator('section[aria-label="Log"] button[title^="Upload the log"]');
    await share.hover();
    const tooltip = page.getByRole("tooltip");
    await tooltip.waitFor();
    const seen = await tooltip.evaluate((shown) => {
      // The same tooltip laid out alone at the window's top left, where nothing limits its width.
      const free = shown.cloneNode(true) as HTMLElement;
      free.style.cssText = "left: 0; top: 0; visibility: hidden";
      document.body.append(free);
      const natural = free.getBoundingClientRect();
      free.remove();
      const box = shown.getBoundingClientRect();
      const lineHeight = parseFloat(getComputedStyle(shown).lineHeight);
      const padding = parseFloat(getComputedStyle(shown).paddingTop) + parseFloat(getComputedStyle(shown).paddingBottom);
      return { box: box.toJSON() as DOMRect, natural: natural.toJSON() as DOMRect, lineHeight, padding, view: innerWidth };
    });
    const anchor = (await share.boundingBox())!;
    expect(seen.view - (anchor.x + anchor.width)).toBeLessThan(120);
    expect(seen.box.width).toBeCloseTo(seen.natural.width, 1);
    expect(seen.box.height).toBeCloseTo(seen.natural.height, 1);
    // One line of text.
    expect(seen.box.height - seen.padding).toBeLessThan(seen.lineHeight * 1.5 + 2);
    expect(seen.box.left).toBeGreaterThanOrEqual(8);
    expect(seen.box.right).toBeLessThanOrEqual(seen.view - 8);
    // Below the button (the log panel sits low, so it may also go above); never over it.
    const over = seen.box.top < anchor.y + anchor.height && seen.box.bottom > anchor.y;
    expect(over).toBe(false);
    await page.screenshot({ path: `${artifactsDir}/share-tooltip.png` });
    await context.close();
  });
});
