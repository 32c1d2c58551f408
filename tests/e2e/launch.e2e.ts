// The launch and accounts screens in Chromium against the development mock: the launch page's look at its three
// window sizes, screenshots of both screens in both languages, the minimum window size, dialogs and keys.
import { mkdir } from "node:fs/promises";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { animationsSettled, artifactsDir, launchChromium, openInterface, serveDist, type StaticSite } from "./support";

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

// Three posts (the first with a title long enough to need cutting), a build with notes.
const setup = `(control) => {
  control.reply("news_list", [
    { id: 1, title: "Winter festival on Thornvale: the market square opens for three weeks with games, music and a great many stalls", excerpt: null,
      content: "## Programme\\n\\n- Ice maze\\n- **Lantern** parade\\n\\nSee you <img src=x onerror=\\"window.__pwned = true\\"> there.",
      imageUrl: null, publishedAt: "2026-12-10T10:00:00Z" },
    { id: 2, title: "Launcher 1.0.7", excerpt: null, content: "Faster start.", imageUrl: null, publishedAt: "2026-12-01T10:00:00Z" },
    { id: 3, title: "Server maintenance on Sunday", excerpt: null, content: null, imageUrl: null, publishedAt: null },
  ]);
  control.reply("build_status", { state: "ready", totalFiles: 412, missingFiles: 0, minecraftVersion: "1.21.1",
    loader: "NeoForge", loaderVersion: "21.1.77", version: "2.4", changelog: "Fixes\\nand more\\n\\nNew spawn" });
}`;

async function openLaunch(size: { width: number; height: number }, locale = "en-US", extra = ""): Promise<Page> {
  const { page, problems } = await openInterface(browser, site.origin, {
    locale,
    setup: extra ? `(control) => { (${setup})(control); (${extra})(control); }` : setup,
    beforeLoad: (page) => page.setViewportSize(size),
  });
  await page.waitForSelector(".daily-news-item");
  await page.waitForFunction(() => !document.documentElement.classList.contains("brand-reveal-active"));
  await page.evaluate(() => document.fonts.ready);
  // Let the entrance animations finish before measuring.
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished)));
  expect(problems).toEqual([]);
  return page;
}

function readLook(page: Page) {
  return page.evaluate(() => {
    const style = (selector: string, pseudo?: string) => getComputedStyle(document.querySelector(selector) as Element, pseudo);
    const root = style(".title-home");
    const action = style(".daily-primary-action");
    const news = style(".daily-news");
    return {
      rootPadding: [root.paddingTop, root.paddingRight, root.paddingBottom],
      rootMaxWidth: root.maxWidth,
      headingGap: style(".title-heading").marginBottom,
      imageRendering: style(".title-image").imageRendering,
      // The knight: 105 % of the composition's height (at most 810 px), 5 % below it and 6 % beyond its right edge.
      knight: (() => {
        const knight = (document.querySelector(".title-knight") as Element).getBoundingClientRect();
        const box = (document.querySelector(".title-composition") as Element).getBoundingClientRect();
        return {
          height: Math.abs(knight.height - Math.min(1.05 * box.height, 810)) < 0.5,
          below: Number(((knight.bottom - box.bottom) / box.height).toFixed(3)),
          beyond: Number(((knight.right - box.right) / box.width).toFixed(3)),
        };
      })(),
      chip: [style(".daily-server").height, style(".daily-server").fontSize, style(".daily-server").marginBottom],
      action: {
        height: action.height,
        font: [action.fontFamily.split(",")[0], action.fontSize, action.lineHeight, action.color],
        borders: [action.borderTopColor, action.borderBottomColor, action.borderRadius],
        background: action.backgroundImage,
        padding: [action.paddingLeft, action.columnGap],
        diamond: [style(".daily-primary-action", "::before").width, style(".daily-primary-action", "::before").transform],
      },
      slot: [style(".daily-state-slot").height, style(".daily-state-slot").marginTop],
      title: [style(".daily-state-title").fontSize, style(".daily-state-title").color],
      detail: [style(".daily-state-detail").fontSize, style(".daily-state-detail").maxHeight],
      footer: [style(".daily-control-footer").height, style(".daily-control-footer").fontSize],
      news: {
        box: [news.height, news.paddingTop, news.paddingBottom, news.columnGap, news.marginTop],
        columns: news.gridTemplateColumns.split(" ").length,
        border: news.borderTopColor,
        header: style(".daily-news-header").top,
        date: style(".daily-news-date").marginBottom,
        title: [style(".daily-news-title").fontSize, style(".daily-news-title").fontFamily.split(",")[0]],
        // Two lines at most: the clamped box is no taller than two line boxes.
        clamped: (() => {
          const first = document.querySelector(".daily-news-title > *") as HTMLElement;
          return first.getBoundingClientRect().height <= 2 * parseFloat(getComputedStyle(first).lineHeight) + 1;
        })(),
      },
    };
  });
}

const accent = (alpha: number) => `rgba(190, 154, 60, ${alpha})`;
const defaultLook = {
  rootPadding: ["18px", "70.8px", "12px"],
  rootMaxWidth: "1680px",
  headingGap: "31px",
  imageRendering: "pixelated",
  knight: { height: true, below: 0.05, beyond: 0.06 },
  chip: ["32px", "15px", "12px"],
  action: {
    height: "84px",
    font: ["\"EB Garamond\"", "42px", "42px", "rgb(217, 183, 92)"],
    borders: [accent(0.61), accent(0.31), "0px"],
    background: `linear-gradient(90deg, ${accent(0.13)}, ${accent(0.02)})`,
    padding: ["24px", "22px"],
    diamond: ["6px", "matrix(0.707107, 0.707107, -0.707107, 0.707107, 0, 0)"],
  },
  slot: ["72px", "12px"],
  title: ["15px", "rgb(231, 230, 227)"],
  detail: ["13px", "43px"],
  footer: ["30px", "14px"],
  news: {
    box: ["138px", "47px", "0px", "34px", "17px"],
    columns: 3,
    border: "rgba(255, 255, 255, 0.15)",
    header: "12px",
    date: "8px",
    title: ["27px", "\"EB Garamond\""],
    clamped: true,
  },
};

describe("launch page look", () => {
  test.each([
    ["default", { width: 1180, height: 720 }, defaultLook],
    [
      "wide",
      { width: 1500, height: 900 },
      {
        ...defaultLook,
        rootPadding: ["18px", "90px", "12px"],
        headingGap: "45px",
        chip: ["32px", "16px", "12px"],
        action: { ...defaultLook.action, height: "100px" },
        title: ["17px", "rgb(231, 230, 227)"],
        detail: ["15px", "43px"],
        news: { ...defaultLook.news, box: ["145px", "48px", "12px", "50px", "17px"], title: ["31px", "\"EB Garamond\""] },
      },
    ],
    [
      "low",
      { width: 1180, height: 700 },
      {
        ...defaultLook,
        rootPadding: ["8px", "70.8px", "8px"],
        headingGap: "20px",
        action: { ...defaultLook.action, height: "76px" },
        news: { ...defaultLook.news, box: ["122px", "39px", "0px", "26px", "17px"], header: "9px", date: "7px", title: ["24px", "\"EB Garamond\""] },
      },
    ],
  ])("%s window %o", async (_name, size, look) => {
    const page = await openLaunch(size);
    expect(await readLook(page)).toEqual(look);
    await page.context().close();
  });

  test("states restyle the primary action: waiting, stop, blocked; keyboard focus draws the gold outline", async () => {
    const page = await openLaunch({ width: 1180, height: 720 });
    const action = () =>
      page.$eval(".daily-primary-action", (node) => {
        const style = getComputedStyle(node);
        return [style.fontSize, style.backgroundColor, style.color, style.borderTopColor];
      });
    const emit = (progress: object) =>
      page.evaluate((payload) => window.__VELMORA_MOCK__?.emit("launch://progress", payload), {
        messageKey: null, messageArgs: [], fraction: null, transferredBytes: null, totalBytes: null, bytesPerSecond: null, ...progress,
      });
    await emit({ phase: "syncingRuntime" });
    expect(await action()).toEqual(["30px", "rgba(19, 19, 21, 0.53)", "rgb(185, 184, 180)", accent(0.61)]);
    expect(await page.$eval(".daily-progress", (bar) => {
      const fill = bar.firstElementChild as Element;
      return [getComputedStyle(bar).height, bar.getAttribute("data-indeterminate"), getComputedStyle(fill).animationDuration,
        Math.round((fill.getBoundingClientRect().width / bar.getBoundingClientRect().width) * 100) / 100];
    })).toEqual(["3px", "true", "1.3s", 0.28]);
    await emit({ phase: "running" });
    expect(await action()).toEqual(["30px", "rgba(74, 37, 36, 0.47)", "rgb(219, 164, 156)", "rgba(219, 164, 156, 0.4)"]);
    await page.evaluate(() => window.__VELMORA_MOCK__?.emit("game://exit", 0));
    await page.evaluate(() => window.__VELMORA_MOCK__?.emit("account://changed", { ...window.__VELMORA_STORE__?.getState().account, access: "blocked" }));
    expect(await action()).toEqual(["30px", "rgba(255, 255, 255, 0.05)", "rgb(231, 230, 227)", "rgba(255, 255, 255, 0.2)"]);

    await page.keyboard.press("Tab");
    await page.focus(".daily-build-link");
    expect(await page.$eval(".daily-build-link", (node) => {
      const style = getComputedStyle(node);
      return [style.outlineStyle, style.outlineWidth, style.outlineColor, style.outlineOffset];
    })).toEqual(["solid", "2px", "rgb(217, 183, 92)", "5px"]);
    await page.context().close();
  });
});

describe("screenshots", () => {
  test.each([
    ["en", "en-US"],
    ["ru", "ru-RU"],
  ])("launch and accounts screens at 1180x720 in %s", async (language, locale) => {
    const page = await openLaunch({ width: 1180, height: 720 }, locale);
    await page.screenshot({ path: `${artifactsDir}launch-1180x720-${language}.png` });
    await page.click(".launcher-account");
    await page.waitForSelector(".accounts-view");
    await animationsSettled(page);
    await page.screenshot({ path: `${artifactsDir}accounts-1180x720-${language}.png` });
    await page.evaluate(() => window.__VELMORA_MOCK__?.emit("account://changed", null));
    await page.evaluate(() => window.__VELMORA_MOCK__?.emit("account://device-auth", { userCode: "K7QF-2M9D", expiresIn: 600 }));
    await page.waitForSelector(".accounts-code");
    await page.screenshot({ path: `${artifactsDir}accounts-code-1180x720-${language}.png` });
    await page.context().close();
  });
});

/** Boxes of the given elements that leave the page area or overlap each other. */
function layoutFaults(page: Page, selectors: string[]) {
  return page.evaluate((names) => {
    const main = document.querySelector("main.launcher-page") as HTMLElement;
    const area = main.getBoundingClientRect();
    const faults: string[] = [];
    if (main.scrollHeight > main.clientHeight + 1) faults.push(`page scrolls: ${main.scrollHeight} > ${main.clientHeight}`);
    if (main.scrollWidth > main.clientWidth + 1) faults.push(`page scrolls sideways: ${main.scrollWidth} > ${main.clientWidth}`);
    const boxes = names.flatMap((name) => [...document.querySelectorAll(name)].map((node) => ({ name, box: node.getBoundingClientRect() })));
    for (const { name, box } of boxes) {
      if (box.width === 0 || box.height === 0) faults.push(`${name} is empty`);
      if (box.left < area.left - 1 || box.right > area.right + 1 || box.top < area.top - 1 || box.bottom > area.bottom + 1) {
        faults.push(`${name} leaves the page: ${JSON.stringify(box)}`);
      }
    }
    for (const [index, a] of boxes.entries()) {
      for (const b of boxes.slice(index + 1)) {
        const overlap = a.box.left < b.box.right - 1 && b.box.left < a.box.right - 1 && a.box.top < b.box.bottom - 1 && b.box.top < a.box.bottom - 1;
        if (overlap) faults.push(`${a.name} overlaps ${b.name}`);
      }
    }
    // Texts cut by their own box (the news titles are cut on purpose, by lines).
    for (const node of document.querySelectorAll<HTMLElement>("main button, main p, main h1, main h2, main span")) {
      if (node.closest(".daily-news-title, .daily-state-detail, .visually-hidden")) continue;
      const style = getComputedStyle(node);
      if (style.overflow !== "visible" && node.scrollWidth > node.clientWidth + 1 && style.textOverflow !== "ellipsis") {
        faults.push(`text clipped in ${node.className || node.tagName}: ${node.textContent}`);
      }
    }
    return faults;
  }, selectors);
}

describe("minimum window 1000x640", () => {
  test.each([
    ["en", "en-US"],
    ["ru", "ru-RU"],
  ])("nothing on the launch and accounts screens is clipped or overlapping (%s)", async (_language, locale) => {
    const page = await openLaunch({ width: 1000, height: 640 }, locale);
    const launchParts = [".title-heading", ".daily-server", ".daily-primary-action", ".daily-state-slot", ".daily-control-footer", ".daily-news-header", ".daily-news-item"];
    expect(await layoutFaults(page, launchParts)).toEqual([]);
    // The longest state texts: a failed launch with the error and its retry.
    await page.evaluate(() =>
      window.__VELMORA_MOCK__?.emit("launch://progress", {
        phase: "failed", messageKey: "ui.launch.feedback.failed", messageArgs: ["The prepared runtime is unavailable and local loader installation is not implemented yet: manifest signature"],
        fraction: null, transferredBytes: null, totalBytes: null, bytesPerSecond: null,
      }),
    );
    expect(await layoutFaults(page, launchParts)).toEqual([]);

    await page.click(".launcher-account");
    await page.waitForSelector(".accounts-view");
    const accountParts = [".accounts-view-header", ".accounts-identity", ".accounts-access", ".accounts-footer"];
    expect(await layoutFaults(page, accountParts)).toEqual([]);
    await page.evaluate(() => window.__VELMORA_MOCK__?.emit("account://changed", null));
    await page.evaluate(() => window.__VELMORA_MOCK__?.emit("account://device-auth", { userCode: "K7QF-2M9D", expiresIn: 600 }));
    await page.waitForSelector(".accounts-code");
    expect(await layoutFaults(page, [".accounts-header", ".accounts-device", ".accounts-flow"])).toEqual([]);
    await page.context().close();
  });
});

describe("launch page in the browser", () => {
  test("dialogs open over the page and close on Escape, the backdrop and the close button; news markup stays text", async () => {
    const page = await openLaunch({ width: 1180, height: 720 });
    const openDialogs = () => page.$$eval("dialog[open]", (nodes) => nodes.map((node) => node.className));

    await page.click(".daily-build-link");
    expect(await openDialogs()).toEqual(["home-info"]);
    expect(await page.$$eval(".home-info-notes p", (nodes) => nodes.map((node) => node.textContent))).toEqual(["Fixes\nand more", "New spawn"]);
    // Enter while a dialog is open does not launch.
    await page.keyboard.press("Enter");
    await page.keyboard.press("Escape");
    expect(await openDialogs()).toEqual([]);

    await page.click(".daily-news-title button");
    expect(await openDialogs()).toEqual(["daily-reader"]);
    const reader = await page.$eval(".daily-reader-body", (body) => ({ html: body.innerHTML, images: body.querySelectorAll("img").length }));
    expect(reader.images).toBe(0);
    expect(reader.html).toContain("See you &lt;img src=x onerror=\"window.__pwned = true\"&gt; there.");
    expect(reader.html).toContain("<li><strong>Lantern</strong> parade</li>");
    await page.mouse.click(10, 360); // the backdrop beside the reader
    expect(await openDialogs()).toEqual([]);

    await page.click(".daily-news-title button");
    await page.click(".daily-reader .launch-dialog-close");
    expect(await openDialogs()).toEqual([]);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: boolean }).__pwned)).toBeUndefined();
    expect(await page.evaluate(() => window.__VELMORA_MOCK__?.callsOf("launch_start").length)).toBe(0);

    // Enter on the page itself launches once; a held key repeats nothing.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.down("Enter");
    await page.keyboard.down("Enter");
    await page.keyboard.up("Enter");
    await page.waitForFunction(() => window.__VELMORA_MOCK__?.callsOf("launch_start").length === 1);
    await page.waitForTimeout(100);
    expect(await page.evaluate(() => window.__VELMORA_MOCK__?.callsOf("launch_start").length)).toBe(1);
    await page.context().close();
  });

  test("a launch walks its phases with transfer figures in the page's language, then returns to ready", async () => {
    for (const [locale, texts] of [
      ["en-US", ["Preparing client", "40.1 / 95.4 MB · 2 MB/s", "Game is running", "Ready to play"]],
      ["ru-RU", ["Подготавливаем клиент", "40,1 / 95,4 МБ · 2 МБ/с", "Игра запущена", "Готово к запуску"]],
    ] as const) {
      const page = await openLaunch({ width: 1180, height: 720 }, locale);
      const shown = () => page.$eval(".daily-controls", (node) => [
        (node as HTMLElement).dataset.state,
        node.querySelector(".daily-state-title")?.textContent,
        node.querySelector(".daily-state-detail")?.textContent ?? "",
      ]);
      await page.click(".daily-primary-action");
      await page.evaluate(() => window.__VELMORA_MOCK__?.emit("launch://progress", {
        phase: "syncingRuntime", messageKey: "ui.launch.feedback.preparing_local", messageArgs: [],
        fraction: 0.42, transferredBytes: 42_000_000, totalBytes: 100_000_000, bytesPerSecond: 2_097_152,
      }));
      expect(await shown()).toEqual(["working", texts[0], texts[1]]);
      expect(await page.getAttribute(".daily-progress", "aria-valuenow")).toBe("42");
      await page.evaluate(() => window.__VELMORA_MOCK__?.emit("launch://progress", {
        phase: "running", messageKey: null, messageArgs: [], fraction: null, transferredBytes: null, totalBytes: null, bytesPerSecond: null,
      }));
      expect((await shown()).slice(0, 2)).toEqual(["running", texts[2]]);
      await page.evaluate(() => window.__VELMORA_MOCK__?.emit("game://exit", 0));
      expect((await shown()).slice(0, 2)).toEqual(["ready", texts[3]]);
      await page.context().close();
    }
  });
});
