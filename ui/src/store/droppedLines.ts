// The back end stands in for game lines it had to drop (the page did not keep up) with one line of its own, where
// they were: "[Velmora] N lines of game output dropped: the log could not keep up".
const droppedLinesPattern = /^\[Velmora\] (\d+) lines? of game output dropped: the log could not keep up$/;

/** How many game lines a drop notice stands for, or null for any other line. */
export function droppedLinesCount(line: string): number | null {
  const match = droppedLinesPattern.exec(line);
  return match ? Number(match[1]) : null;
}

/** The notice for `count` dropped lines, worded as the back end words it. */
export function droppedLinesText(count: number): string {
  return `[Velmora] ${count} ${count === 1 ? "line" : "lines"} of game output dropped: the log could not keep up`;
}

/** The lines that the drop notices among `lines` stand for, together. */
export function droppedLinesIn(lines: readonly string[]): number {
  let count = 0;
  for (const line of lines) {
    // A cheap test first: nearly every line is the game's own.
    if (line.startsWith("[Velmora] ")) count += droppedLinesCount(line) ?? 0;
  }
  return count;
}
