// Where the back end had to drop game lines (the page did not keep up), it sends one notice of its own in their place:
// the `game://log` payload {line: "[Velmora] N lines of game output dropped: the log could not keep up",
// droppedLines: N}. A game's own line always arrives as text, so no output of the game can pass for a notice.
export interface DroppedLinesNotice {
  line: string;
  droppedLines: number;
}

/** The back end's drop notice in a `game://log` payload, or null for a game line. */
export function droppedLinesNotice(payload: unknown): DroppedLinesNotice | null {
  if (typeof payload !== "object" || payload === null) return null;
  const { line, droppedLines } = payload as Partial<DroppedLinesNotice>;
  if (typeof line !== "string" || typeof droppedLines !== "number" || !Number.isSafeInteger(droppedLines)) return null;
  return droppedLines > 0 ? { line, droppedLines } : null;
}

/** The notice for `count` dropped lines, worded as the back end words it. */
export function droppedLinesText(count: number): string {
  return `[Velmora] ${count} ${count === 1 ? "line" : "lines"} of game output dropped: the log could not keep up`;
}
