import type { ReactNode } from "react";

export type MarkdownBlock =
  | { kind: "heading"; text: string }
  | { kind: "list"; items: string[] }
  | { kind: "paragraph"; text: string };

/** The reader's small markup: sub-headings, bulleted lists and paragraphs, nothing else. */
export function parseNewsBlocks(content: string): MarkdownBlock[] {
  return content
    .trim()
    .split(/\n{2,}/)
    .filter((block) => block !== "")
    .map((block): MarkdownBlock => {
      if (block.startsWith("## ")) return { kind: "heading", text: block.slice(3) };
      const lines = block.split("\n");
      if (lines.every((line) => line.startsWith("- "))) return { kind: "list", items: lines.map((line) => line.slice(2)) };
      return { kind: "paragraph", text: lines.join(" ") };
    });
}

/** Text with `**bold**` runs as elements; everything else stays plain text. */
export function inlineRuns(text: string): ReactNode[] {
  const runs: ReactNode[] = [];
  const bold = /\*\*([^*]+)\*\*/g;
  let last = 0;
  for (let match = bold.exec(text); match !== null; match = bold.exec(text)) {
    if (match.index > last) runs.push(text.slice(last, match.index));
    runs.push(<strong key={match.index}>{match[1]}</strong>);
    last = match.index + match[0].length;
  }
  if (last < text.length) runs.push(text.slice(last));
  return runs;
}

export function NewsMarkdown({ content }: { content: string }) {
  return (
    <div className="daily-reader-body" data-selectable>
      {parseNewsBlocks(content).map((block, index) => {
        if (block.kind === "heading") return <h3 key={index}>{inlineRuns(block.text)}</h3>;
        if (block.kind === "list") {
          return (
            <ul key={index}>
              {block.items.map((item, itemIndex) => (
                <li key={itemIndex}>{inlineRuns(item)}</li>
              ))}
            </ul>
          );
        }
        return <p key={index}>{inlineRuns(block.text)}</p>;
      })}
    </div>
  );
}
