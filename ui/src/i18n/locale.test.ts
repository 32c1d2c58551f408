import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createLocale, detectLocale, formatMessage, type Locale } from "./locale";

/** A fresh page's language owner, started with that stored choice and browser language. */
function loadLocale(stored: string | null, browserLanguage: string): Locale {
  window.localStorage.clear();
  if (stored !== null) window.localStorage.setItem("velmora.locale", stored);
  vi.spyOn(navigator, "language", "get").mockReturnValue(browserLanguage);
  return createLocale();
}

beforeEach(() => window.localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("start language", () => {
  test.each([
    { stored: "en", browser: "ru-RU", expected: "en" },
    { stored: "ru", browser: "en-US", expected: "ru" },
    { stored: null, browser: "ru-RU", expected: "ru" },
    { stored: null, browser: "RU", expected: "ru" },
    { stored: null, browser: "uk-UA", expected: "en" },
    { stored: null, browser: "", expected: "en" },
    { stored: "de", browser: "ru-BY", expected: "ru" },
    { stored: "", browser: "en-GB", expected: "en" },
  ])("stored $stored with browser $browser starts in $expected", async ({ stored, browser, expected }) => {
    const locale = loadLocale(stored, browser);
    expect(locale.getLocale()).toBe(expected);
  });

  test("unreadable storage leaves the choice to the browser", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(loadLocale(null, "ru-RU").getLocale()).toBe("ru");
    expect(detectLocale()).toBe("ru");
  });
});

describe("switching language", () => {
  test("a new language is stored, set on the root and told to subscribers; the same one does nothing", async () => {
    const locale = loadLocale("ru", "ru-RU");
    const subscriber = vi.fn();
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    locale.subscribeLocale(subscriber);

    locale.setLocale("ru");
    expect(subscriber).not.toHaveBeenCalled();
    expect(setItem).not.toHaveBeenCalled();

    locale.setLocale("en");
    expect(subscriber).toHaveBeenCalledTimes(1);
    expect(window.localStorage.getItem("velmora.locale")).toBe("en");
    expect(document.documentElement.lang).toBe("en");
  });
});

describe("formatMessage and translate", () => {
  test.each([
    { text: "%2$s %1$s %s", args: ["a", "b"], expected: "b a a" },
    { text: "100%% of %s", args: ["x"], expected: "100% of x" },
    { text: "Downloading %s%", args: [42], expected: "Downloading 42%" },
    { text: "%s and %s", args: ["one"], expected: "one and %s" },
    { text: "%d items", args: [1234.5], expected: "1234.5 items" },
    { text: "%s|%s", args: [null, undefined], expected: "%s|%s" },
    { text: "%3$s", args: ["a"], expected: "%3$s" },
    { text: "50% off %x", args: ["a"], expected: "50% off %x" },
  ])("formatMessage($text, $args) gives $expected", async ({ text, args, expected }) => {
    expect(formatMessage(text, args)).toBe(expected);
  });

  test("translate follows the current language and leaves what it cannot fill", async () => {
    const locale = loadLocale("en", "en-US");
    expect(locale.translate("ui.launch.feedback.failed", "timeout")).toBe("Launch failed: timeout");
    expect(locale.translate("ui.launcher_update.downloading_percent", 42)).toBe("Downloading 42%");
    expect(locale.translate("ui.mods.summary", 3)).toBe("Enabled 3 of %s");
    expect(locale.translate("ui.launch.feedback.failed")).toBe("Launch failed: %s");
    expect(locale.translate("ui.no.such.key", "ignored")).toBe("ui.no.such.key");
    locale.setLocale("ru");
    expect(locale.translate("ui.launch.feedback.failed", "timeout")).toBe("Ошибка запуска: timeout");
  });
});
