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

let current: Language = detectLocale();
const subscribers = new Set<() => void>();

export function getLocale(): Language {
  return current;
}

export function setLocale(language: Language): void {
  if (language === current) return;
  current = language;
  try {
    window.localStorage.setItem(storageKey, language);
  } catch {
    // Without storage the choice lasts only for this page.
  }
  document.documentElement.lang = language;
  for (const callback of [...subscribers]) callback();
}

export function subscribeLocale(callback: () => void): () => void {
  subscribers.add(callback);
  return () => {
    subscribers.delete(callback);
  };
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

export function translate(key: string, ...args: unknown[]): string {
  const text = catalogue[current][key] ?? catalogue.ru[key] ?? catalogue.en[key];
  if (text === undefined) return key;
  return args.length > 0 ? formatMessage(text, args) : text;
}
