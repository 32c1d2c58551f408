import type { Bridge } from "../../host/bridge";
import type { ScreenshotEntry } from "../../host/types";
import type { Language } from "../../i18n/catalogue";
import { translateIn } from "../../i18n/locale";

export interface ScreenshotDay {
  day: string;
  shots: ScreenshotEntry[];
}

function localDayStart(moment: Date): number {
  return new Date(moment.getFullYear(), moment.getMonth(), moment.getDate()).getTime();
}

// Formatters are costly to build and a list may hold thousands of shots: one per language and kind.
const formatters = new Map<string, Intl.DateTimeFormat>();
function dateFormat(language: Language, kind: "day" | "time"): Intl.DateTimeFormat {
  const key = `${language}:${kind}`;
  let format = formatters.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(
      language,
      kind === "day" ? { day: "numeric", month: "long", year: "numeric" } : { hour: "2-digit", minute: "2-digit" },
    );
    formatters.set(key, format);
  }
  return format;
}

export function shotDayLabel(takenAt: number | null, language: Language, now: Date = new Date()): string {
  if (takenAt === null) return translateIn(language, "ui.screenshots.day.unknown");
  const taken = new Date(takenAt * 1000);
  const today = localDayStart(now);
  const day = localDayStart(taken);
  if (day >= today) return translateIn(language, "ui.screenshots.day.today");
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1).getTime();
  if (day === yesterday) return translateIn(language, "ui.screenshots.day.yesterday");
  return dateFormat(language, "day").format(taken);
}

export function shotTimeLabel(takenAt: number | null, language: Language): string {
  if (takenAt === null) return "";
  return dateFormat(language, "time").format(new Date(takenAt * 1000));
}

/** The first `limit` shots of the groups, the groups cut where the limit falls. */
export function firstShotsOfDays(days: readonly ScreenshotDay[], limit: number): ScreenshotDay[] {
  const shown: ScreenshotDay[] = [];
  let left = limit;
  for (const day of days) {
    if (left <= 0) break;
    shown.push(day.shots.length <= left ? day : { day: day.day, shots: day.shots.slice(0, left) });
    left -= day.shots.length;
  }
  return shown;
}

/** Consecutive entries with the same day label share a group, so groups keep the list's order. */
export function groupShotsByDay(shots: readonly ScreenshotEntry[], label: (shot: ScreenshotEntry) => string): ScreenshotDay[] {
  const days: ScreenshotDay[] = [];
  for (const shot of shots) {
    const day = label(shot);
    const last = days[days.length - 1];
    if (last && last.day === day) last.shots.push(shot);
    else days.push({ day, shots: [shot] });
  }
  return days;
}

export function formatShotSize(shot: Pick<ScreenshotEntry, "sizeBytes" | "width" | "height">, language: Language): string {
  const megabytes = shot.sizeBytes / 1_048_576;
  const size =
    megabytes >= 1
      ? translateIn(
          language,
          "ui.screenshots.size.mb",
          new Intl.NumberFormat(language, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(megabytes),
        )
      : translateIn(language, "ui.screenshots.size.kb", Math.max(1, Math.round(shot.sizeBytes / 1024)));
  return shot.width && shot.height ? `${shot.width}×${shot.height} · ${size}` : size;
}

export function screenshotExtension(id: string): string {
  const dot = id.lastIndexOf(".");
  return dot < 0 ? "png" : id.slice(dot + 1).toLowerCase();
}

export function dataUrlToBlob(dataUrl: string): Blob {
  const comma = dataUrl.indexOf(",");
  if (comma < 0) throw new Error("not a data address");
  const head = dataUrl.slice(0, comma);
  const colon = head.indexOf(":");
  const semicolon = head.indexOf(";");
  const type = colon >= 0 && semicolon > colon ? head.slice(colon + 1, semicolon) : "";
  const text = dataUrl.slice(comma + 1);
  // The engine's own decoder where it has one: a byte-by-byte loop over a 7 MB text costs noticeable time.
  const fromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;
  let bytes: Uint8Array;
  if (typeof fromBase64 === "function") bytes = fromBase64.call(Uint8Array, text);
  else {
    const binary = atob(text);
    bytes = new Uint8Array(binary.length);
    for (let index = 0; index < binary.length; index++) bytes[index] = binary.charCodeAt(index);
  }
  return new Blob([bytes as BlobPart], { type: type || "image/png" });
}

/** The index a viewer step lands on, wrapping at both ends; null when the shown id is not listed. */
export function steppedIndex(shots: readonly ScreenshotEntry[], id: string | null, step: number): number | null {
  const index = shots.findIndex((shot) => shot.id === id);
  if (shots.length === 0 || index < 0) return null;
  return (index + step + shots.length) % shots.length;
}

export function thumbnailKey(shot: Pick<ScreenshotEntry, "id" | "sizeBytes" | "takenAt">): string {
  return `${shot.id}:${shot.sizeBytes}:${shot.takenAt ?? "unknown"}`;
}

export interface ThumbnailCache {
  get(shot: ScreenshotEntry): Promise<string>;
  /** Drops a settled preview whose image would not decode, so the next showing asks again. */
  forget(shot: ScreenshotEntry): void;
}

/** Previews live as long as the app; a changed file (size or time) gets a new key. */
export function createThumbnailCache(bridge: Bridge): ThumbnailCache {
  const requests = new Map<string, Promise<string>>();
  return {
    get(shot) {
      const key = thumbnailKey(shot);
      let request = requests.get(key);
      if (!request) {
        request = bridge.invokeCommand("screenshots_thumbnail", { id: shot.id });
        requests.set(key, request);
        request.catch(() => {
          if (requests.get(key) === request) requests.delete(key);
        });
      }
      return request;
    },
    forget(shot) {
      requests.delete(thumbnailKey(shot));
    },
  };
}

export type CopyOutcome = "image" | "path";

export async function copyScreenshot(bridge: Bridge, shot: ScreenshotEntry): Promise<CopyOutcome> {
  const dataUrl = await bridge.invokeCommand("screenshots_read", { id: shot.id });
  try {
    const blob = dataUrlToBlob(dataUrl);
    await navigator.clipboard.write([new ClipboardItem({ [blob.type]: blob })]);
    return "image";
  } catch (imageError) {
    try {
      await navigator.clipboard.writeText(shot.path);
    } catch (textError) {
      throw `the image (${String(imageError)}) and its path (${String(textError)})`;
    }
    return "path";
  }
}
