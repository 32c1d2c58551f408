import { Share2, X } from "lucide-react";
import { memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useLauncherApp, useLauncherStore } from "../app/context";
import { droppedLinesText } from "../store/droppedLines";
import { useTranslate } from "../i18n/hooks";
import { Button, IconButton, useEscapeKey } from "../kit";

// Lines are grouped by their running number, so a new frame of game output re-renders only the
// group it lands in and the group it pushes lines out of; the browser skips groups out of view.
const chunkSize = 50;

/**
 * A DEBUG line of the launcher's own log ("2026-03-07T09:14:02.481937Z DEBUG target: message"): kept in the file
 * and in a shared log for whoever reads them, left out of the panel, which shows the player INFO, WARN and ERROR
 * lines and the game's own output.
 */
export function isDebugLine(line: string): boolean {
  return /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z DEBUG /.test(line);
}

interface LogChunkProps {
  lines: readonly string[];
  first: number;
  last: number;
}

const LogChunk = memo(
  function LogChunk({ lines }: LogChunkProps) {
    return (
      <div className="launcher-log-chunk">
        {lines.map((text, index) =>
          isDebugLine(text) ? null : (
            <div key={index} className="launcher-log-line whitespace-pre-wrap break-words">
              {text}
            </div>
          ),
        )}
      </div>
    );
  },
  // A line never changes once written, so the same numbers mean the same text.
  (before, after) => before.first === after.first && before.last === after.last,
);

function chunksOf(logs: readonly string[], firstLine: number): LogChunkProps[] {
  const chunks: LogChunkProps[] = [];
  let index = 0;
  while (index < logs.length) {
    const number = firstLine + index;
    const end = Math.min(logs.length, index + chunkSize - (number % chunkSize));
    chunks.push({ lines: logs.slice(index, end), first: number, last: firstLine + end - 1 });
    index = end;
  }
  return chunks;
}

export function LogPanel() {
  const open = useLauncherStore((state) => state.logsOpen);
  const toggleLogs = useLauncherStore((state) => state.toggleLogs);
  useEscapeKey(toggleLogs, open);
  return open ? <OpenLogPanel onClose={toggleLogs} /> : null;
}

function OpenLogPanel({ onClose }: { onClose: () => void }) {
  const t = useTranslate();
  const { bridge, sharedLog } = useLauncherApp();
  const logs = useLauncherStore((state) => state.logs);
  const firstLine = useLauncherStore((state) => state.logsFirstLine);
  const droppedBefore = useLauncherStore((state) => state.logsDroppedBefore);
  const toast = useLauncherStore((state) => state.toast);
  const [sharing, setSharing] = useState(false);
  // The last shared link stays readable here, also after the panel was closed, so a copy that fails does not lose it.
  const [sharedLink, setSharedLink] = useState<string | null>(() => sharedLog.link);
  const list = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  // Whether the view stays at the last line as the lines' heights settle, and whether the player has moved it since
  // the lines last changed.
  const following = useRef(true);
  const moved = useRef(false);

  // Groups out of view are laid out at an estimated height (content-visibility); the ones the scroll below brings
  // into view get their real height only in the rendering step after it, which pushes the last lines below the view.
  // So while the view follows the end, the lines' height once laid out takes it to the end again. A fresh
  // observation reports that height even when it equals the one reported before the lines changed (new groups
  // pass through their estimate within one frame).
  useLayoutEffect(() => {
    const element = list.current;
    const lines = content.current;
    following.current = true;
    moved.current = false;
    if (!element) return;
    element.scrollTop = element.scrollHeight;
    if (!lines || typeof ResizeObserver === "undefined") return;
    const toEnd = new ResizeObserver(() => {
      if (following.current) element.scrollTop = element.scrollHeight;
    });
    toEnd.observe(lines);
    // The view itself shrinks too (the shared link's row above it), which leaves the last lines below it.
    toEnd.observe(element);
    return () => toEnd.disconnect();
  }, [logs, droppedBefore]);

  useEffect(() => {
    const element = list.current;
    if (!element) return;
    // Scrolled away from the end by the player: the view stays where it was put. Only the player's own scrolling
    // counts: a scroll of ours, read after the heights changed again, is no sign of leaving the end.
    const onMove = () => {
      moved.current = true;
    };
    const onScroll = () => {
      if (moved.current) following.current = element.scrollHeight - element.scrollTop - element.clientHeight < 4;
    };
    const moves = ["wheel", "pointerdown", "keydown", "touchstart"] as const;
    for (const move of moves) element.addEventListener(move, onMove, { passive: true });
    element.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      for (const move of moves) element.removeEventListener(move, onMove);
      element.removeEventListener("scroll", onScroll);
    };
  }, []);

  async function share() {
    setSharing(true);
    toast(t("ui.logs.share.working"), "info");
    try {
      let link: string;
      try {
        link = String(await bridge.invokeCommand("logs_share"));
      } catch (error) {
        toast(t("ui.logs.share.upload_failed", String(error)), "danger");
        return;
      }
      sharedLog.link = link;
      setSharedLink(link);
      try {
        await navigator.clipboard.writeText(link);
        toast(t("ui.logs.share.copied_link"), "success");
      } catch (error) {
        toast(t("ui.logs.share.copy_failed", link, String(error)), "danger");
      }
    } finally {
      setSharing(false);
    }
  }

  return (
    <section
      className="glass absolute inset-x-6 bottom-6 z-40 flex h-[288px] bg-[#1b1c1f] animate-page-in flex-col rounded-panel shadow-panel backdrop-blur-[22px]"
      aria-label="Log"
    >
      <div className="flex flex-none items-center gap-2 border-b border-white/5 px-4 py-2">
        <span className="font-display text-base font-semibold text-ink-title">Log</span>
        <span className="flex-1" />
        <Button
          variant="ghost"
          size="sm"
          icon={Share2}
          loading={sharing}
          title={t("ui.logs.share.tooltip")}
          onClick={() => void share()}
        />
        <IconButton aria-label="Close" onClick={onClose}>
          <X aria-hidden className="size-4" />
        </IconButton>
      </div>
      {sharedLink !== null && (
        <div data-selectable className="flex-none truncate border-b border-white/5 px-4 py-1.5 font-mono text-[11.5px] text-ink-body">
          {sharedLink}
        </div>
      )}
      <div
        ref={list}
        data-selectable
        className="launcher-log-lines min-h-0 flex-1 overflow-y-auto px-4 py-2 font-mono text-[11.5px] leading-[1.45] text-ink-body"
      >
        <div ref={content}>
          {droppedBefore > 0 && (
            // Stands for the gaps before the oldest line kept, and stays in sight while the view is further down.
            <div className="launcher-log-line launcher-log-dropped sticky -top-2 z-10 -mx-4 -mt-2 pt-2 whitespace-pre-wrap break-words border-b border-white/5 bg-[#1b1c1f] px-4 text-ink-title">
              {droppedLinesText(droppedBefore)}
            </div>
          )}
          {chunksOf(logs, firstLine).map((chunk) => (
            <LogChunk key={Math.floor(chunk.first / chunkSize)} {...chunk} />
          ))}
        </div>
      </div>
    </section>
  );
}
