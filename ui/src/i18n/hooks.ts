import { useSyncExternalStore } from "react";
import { getLocale, setLocale, subscribeLocale, translate, type Language } from "./locale";

export function useLocale(): [Language, (language: Language) => void] {
  const language = useSyncExternalStore(subscribeLocale, getLocale, getLocale);
  return [language, setLocale];
}

/** `translate`, with a re-render of the caller whenever the language changes. */
export function useTranslate(): typeof translate {
  useSyncExternalStore(subscribeLocale, getLocale, getLocale);
  // A fresh function per language, so memoised children that receive it re-render too.
  const language = getLocale();
  return translators[language];
}

const translators: Record<Language, typeof translate> = {
  ru: (key, ...args) => translate(key, ...args),
  en: (key, ...args) => translate(key, ...args),
};

/** Picks the inline text for the current language. */
export function useInline(): (ru: string, en: string) => string {
  const [language] = useLocale();
  return language === "ru" ? inlineRu : inlineEn;
}

const inlineRu = (ru: string) => ru;
const inlineEn = (_ru: string, en: string) => en;
