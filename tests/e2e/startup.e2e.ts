import { mkdir, readdir } from "node:fs/promises";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { textFieldClass } from "../../ui/src/kit/controls";
import { animationsSettled, artifactsDir, distDir, launchChromium, openInterface, serveDist, type StaticSite } from "./support";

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

const revealActive = (page: Page) =>
  page.evaluate(() => document.documentElement.classList.contains("brand-reveal-active"));

async function settled(page: Page): Promise<void> {
  await page.waitForFunction(() => window.__VELMORA_STORE__?.getState().initialized === true);
  await page.waitForFunction(() => !document.documentElement.classList.contains("brand-reveal-active"));
  await page.evaluate(() => document.fonts.ready);
}

describe("start of the frame", () => {
  test("the brand reveal waits for the window, plays whole, and lands the mark on the header's", async () => {
    const { page, problems } = await openInterface(browser, site.origin, {
      setup: `(control) => { window.__showWindow = control.defer("window_show"); }`,
      // The header as the first frame that holds it shows it: already veiled, never veiled by a fade.
      beforeLoad: (page) =>
        page.addInitScript(() => {
          const w = window as unknown as { __firstHeader: unknown };
          const tick = () => {
            const header = document.querySelector(".launcher-header");
            if (!header) return requestAnimationFrame(tick);
            w.__firstHeader = {
              background: getComputedStyle(header).backgroundColor,
              nav: getComputedStyle(header.querySelector(".launcher-nav") as Element).opacity,
            };
          };
          requestAnimationFrame(tick);
        }),
    });
    await page.waitForFunction(() => (window.__VELMORA_MOCK__?.callsOf("window_show").length ?? 0) === 1);
    // Asked for the window: the frame is veiled, and the veil and the mark hold still at their start.
    await page.waitForTimeout(1500);
    expect(await revealActive(page)).toBe(true);
    expect(
      await page.evaluate(() => ({
        waiting: document.querySelector(".brand-reveal")?.hasAttribute("data-waiting"),
        mark: [...document.querySelectorAll(".brand-reveal *")].every((node) => node.getAnimations().every((a) => a.playState === "paused" && a.currentTime === 0)),
        veil: document.querySelector(".brand-reveal")?.getAnimations()[0]?.currentTime,
      })),
    ).toEqual({ waiting: true, mark: true, veil: 0 });
    expect(await page.evaluate(() => (window as unknown as { __firstHeader: unknown }).__firstHeader)).toEqual({
      background: "rgba(0, 0, 0, 0)",
      nav: "0",
    });

    await page.evaluate(() => (window as unknown as { __showWindow: { resolve(v: unknown): void } }).__showWindow.resolve(null));
    await page.waitForSelector(".brand-reveal__mark .brand-mark__layer");
    // Held just before its end, the flight has the mark at the header's brand, still opaque at 90 %.
    const landing = await page.evaluate(() => {
      for (const animation of document.getAnimations()) {
        animation.pause();
        animation.currentTime = 1149;
      }
      const mark = document.querySelector(".brand-reveal__mark") as HTMLElement;
      const box = mark.getBoundingClientRect();
      const own = (document.querySelector(".titlebar-brand .brand-mark") as HTMLElement).getBoundingClientRect();
      return {
        overlayOpacity: getComputedStyle(document.querySelector(".brand-reveal") as Element).opacity,
        markOpacity: Number(getComputedStyle(mark).opacity).toFixed(2),
        offset: Math.hypot(box.x + box.width / 2 - (own.x + own.width / 2), box.y + box.height / 2 - (own.y + own.height / 2)),
      };
    });
    expect(landing.overlayOpacity).toBe("1");
    expect(landing.markOpacity).toBe("0.90");
    expect(landing.offset).toBeLessThan(6);
    await page.evaluate(() => document.getAnimations().forEach((animation) => animation.play()));
    await settled(page);

    // Every child of the header, the account button included, comes back with the same fade.
    const fades = await page.evaluate(() =>
      [...document.querySelectorAll(".launcher-header > *")].map((child) => {
        const style = getComputedStyle(child);
        const properties = style.transitionProperty.split(", ");
        const durations = style.transitionDuration.split(", ");
        const index = properties.indexOf("opacity");
        return `${child.className.split(" ")[0] || child.tagName}: ${index < 0 ? "none" : durations[index % durations.length]}`;
      }),
    );
    expect(fades.every((fade) => fade.endsWith(": 0.18s")), fades.join("; ")).toBe(true);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  test("the Russian account label fits whole at every width the window allows", async () => {
    const { page } = await openInterface(browser, site.origin, {
      locale: "ru-RU",
      setup: `(control) => { control.reply("account_state", null); control.reply("account_refresh", null); }`,
    });
    await settled(page);
    await mkdir(artifactsDir, { recursive: true });
    for (const [width, height] of [
      [1000, 640],
      [1050, 640],
      [1051, 700],
      [1250, 720],
      [1251, 720],
      [1600, 900],
    ]) {
      await page.setViewportSize({ width, height });
      const fit = await page.evaluate(() => {
        const label = document.querySelector(".launcher-account-label") as HTMLElement;
        const header = document.querySelector(".launcher-header") as HTMLElement;
        const close = document.querySelector(".launcher-window-controls .is-close") as HTMLElement;
        return {
          text: label.textContent,
          whole: label.scrollWidth <= label.clientWidth,
          headerFits: header.scrollWidth <= header.clientWidth && close.getBoundingClientRect().right <= window.innerWidth,
        };
      });
      expect(fit, `${width}×${height}`).toEqual({ text: "Подключить аккаунт", whole: true, headerFits: true });
    }
    await page.setViewportSize({ width: 1000, height: 640 });
    await page.screenshot({ path: `${artifactsDir}header-ru-1000x640.png`, clip: { x: 0, y: 0, width: 1000, height: 64 } });
    await page.context().close();
  });

  test("a burst of ten toasts shows the newest five, below the header", async () => {
    const { page } = await openInterface(browser, site.origin, {
      beforeLoad: (page) => page.clock.install(),
    });
    await page.setViewportSize({ width: 1000, height: 640 });
    await page.waitForFunction(() => window.__VELMORA_STORE__?.getState().initialized === true);
    await page.clock.pauseAt(Date.now() + 5_000);
    for (let n = 1; n <= 10; n++) {
      await page.evaluate((text) => window.__VELMORA_STORE__?.getState().toast(text, "danger"), `failure number ${n} of a burst`);
      await page.clock.runFor(100);
    }
    const shown = await page.evaluate(() => ({
      texts: [...document.querySelectorAll(".launcher-toast")].map((toast) => toast.textContent),
      top: Math.min(...[...document.querySelectorAll(".launcher-toast")].map((toast) => toast.getBoundingClientRect().top)),
    }));
    expect(shown.texts).toEqual([6, 7, 8, 9, 10].map((n) => `failure number ${n} of a burst`));
    expect(shown.top).toBeGreaterThan(64);
    await page.context().close();
  });

  test("a text field shows the gold keyboard focus ring", async () => {
    const css = (await readdir(`${distDir}assets`)).find((name) => name.endsWith(".css"));
    const page = await (await browser.newContext()).newPage();
    await page.goto(`${site.origin}/blank`);
    await page.setContent(
      `<html><head><link rel="stylesheet" href="${site.origin}/assets/${css}"></head><body>` +
        `<button id="before">before</button><input class="${textFieldClass}" placeholder="Nickname"></body></html>`,
    );
    await page.focus("#before");
    await page.keyboard.press("Tab");
    await animationsSettled(page); // the field's colour transition covers the outline colour too
    const ring = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement as Element);
      return { tag: document.activeElement?.tagName, outline: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`, offset: style.outlineOffset };
    });
    expect(ring).toEqual({ tag: "INPUT", outline: "solid 2px rgb(217, 183, 92)", offset: "2px" });
    await page.context().close();
  });
});
