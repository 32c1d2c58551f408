import { useSyncExternalStore } from "react";
import { useLauncherApp } from "../app/context";
import type { Language, Locale } from "./locale";

function useLocaleOwner(): Locale {
  return useLauncherApp().locale;
}

export function useLocale(): [Language, (language: Language) => void] {
  const locale = useLocaleOwner();
  const language = useSyncExternalStore(locale.subscribeLocale, locale.getLocale, locale.getLocale);
  return [language, locale.setLocale];
}

/** `translate`, with a re-render of the caller whenever the language changes. */
export function useTranslate(): Locale["translate"] {
  const locale = useLocaleOwner();
  const [language] = useLocale();
  // A fresh function per language, so memoised children that receive it re-render too.
  return locale.translators[language];
}

/** Picks the inline text for the current language. */
export function useInline(): (ru: string, en: string) => string {
  const [language] = useLocale();
  return language === "ru" ? inlineRu : inlineEn;
}

const inlineRu = (ru: string) => ru;
const inlineEn = (_ru: string, en: string) => en;
