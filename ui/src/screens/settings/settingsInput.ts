export const windowWidthRange = { min: 320, max: 7680 } as const;
export const windowHeightRange = { min: 240, max: 4320 } as const;
export const memoryMinMb = 2048;
export const memoryStepMb = 512;

/** Reads numeric text as the page's scripting does: white space around it ignored, "" is 0, 1e3 and 0x10 accepted. */
export function readNumericText(text: string): number {
  return Number(text);
}

/** The window size the fields describe, or null when it is not whole or outside what a game window can be. */
export function parseWindowSize(widthText: string, heightText: string): { width: number; height: number } | null {
  const width = readNumericText(widthText);
  const height = readNumericText(heightText);
  if (!Number.isInteger(width) || !Number.isInteger(height)) return null;
  if (width < windowWidthRange.min || width > windowWidthRange.max) return null;
  if (height < windowHeightRange.min || height > windowHeightRange.max) return null;
  return { width, height };
}

export function memoryMaxMb(systemMemoryMb: number): number {
  return Math.max(4096, Math.trunc(0.8 * systemMemoryMb));
}
