export const windowWidthRange = { min: 320, max: 7680 } as const;
export const windowHeightRange = { min: 240, max: 4320 } as const;
export const memoryMinMb = 2048;
export const memoryStepMb = 512;

/** Reads numeric text as the page's scripting does: white space around it ignored, "" is 0, 1e3 and 0x10 accepted. */
export function readNumericText(text: string): number {
  return Number(text);
}

export type WindowSizeReading =
  | { ok: true; width: number; height: number }
  | { ok: false; reason: "notWhole" | "outOfRange" };

/** The window size the fields describe; refused when it is not whole or outside what a game window can be. */
export function readWindowSize(widthText: string, heightText: string): WindowSizeReading {
  const width = readNumericText(widthText);
  const height = readNumericText(heightText);
  if (!Number.isInteger(width) || !Number.isInteger(height)) return { ok: false, reason: "notWhole" };
  if (width < windowWidthRange.min || width > windowWidthRange.max) return { ok: false, reason: "outOfRange" };
  if (height < windowHeightRange.min || height > windowHeightRange.max) return { ok: false, reason: "outOfRange" };
  return { ok: true, width, height };
}

export function parseWindowSize(widthText: string, heightText: string): { width: number; height: number } | null {
  const reading = readWindowSize(widthText, heightText);
  return reading.ok ? { width: reading.width, height: reading.height } : null;
}

export function memoryMaxMb(systemMemoryMb: number): number {
  return Math.max(4096, Math.trunc(0.8 * systemMemoryMb));
}
