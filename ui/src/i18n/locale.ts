import { catalogue, type Language } from "./catalogue";

export type { Language } from "./catalogue";

const storageKey = "velmora.locale";

function readStoredLocale(): string | null {
  try {
    return window.localStorage.getItem(storageKey);
  } catch {
    return null;
  }
}

export function detectLocale(): Language {
  const stored = readStoredLocale();
  if (stored === "ru" || stored === "en") return stored;
  const browser = typeof navigator === "undefined" ? "" : (navigator.language ?? "");
  return browser.toLowerCase().startsWith("ru") ? "ru" : "en";
}

const placeholder = /%(?:(\d+)\$)?([sd])|%%/g;

export function formatMessage(text: string, args: readonly unknown[]): string {
  let next = 0;
  return text.replace(placeholder, (match, position: string | undefined, letter: string | undefined) => {
    if (letter === undefined) return "%";
    const index = position !== undefined ? Number(position) - 1 : next++;
    const value = index >= 0 ? args[index] : undefined;
    return value === undefined || value === null ? match : String(value);
  });
}

/** The text of a catalogue key in a given language; a key missing everywhere reads as itself. */
export function translateIn(language: Language, key: string, ...args: unknown[]): string {
  const text = catalogue[language][key] ?? catalogue.ru[key] ?? catalogue.en[key];
  if (text === undefined) return key;
  return args.length > 0 ? formatMessage(text, args) : text;
}

/** The page's language: read from storage or the browser at start, changed by the player. */
export interface Locale {
  getLocale(): Language;
  setLocale(language: Language): void;
  subscribeLocale(callback: () => void): () => void;
  translate(key: string, ...args: unknown[]): string;
  /** One `translate` per language, so memoised children that receive it re-render when it changes. */
  translators: Record<Language, (key: string, ...args: unknown[]) => string>;
}

export function createLocale(): Locale {
  let current: Language = detectLocale();
  const subscribers = new Set<() => void>();
  const translate = (key: string, ...args: unknown[]) => translateIn(current, key, ...args);

  return {
    getLocale: () => current,

    setLocale(language) {
      if (language === current) return;
      current = language;
      try {
        window.localStorage.setItem(storageKey, language);
      } catch {
        // Without storage the choice lasts only for this page.
      }
      document.documentElement.lang = language;
      for (const callback of [...subscribers]) callback();
    },

    subscribeLocale(callback) {
      subscribers.add(callback);
      return () => {
        subscribers.delete(callback);
      };
    },

    translate,
    translators: {
      ru: (key, ...args) => translate(key, ...args),
      en: (key, ...args) => translate(key, ...args),
    },
  };
}
