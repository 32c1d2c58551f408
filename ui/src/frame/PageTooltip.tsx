import { useEffect, useLayoutEffect, useRef, useState } from "react";

/** How long the pointer rests on an element before its tooltip shows. */
export const tooltipDelayMs = 500;

/** Space kept between a tooltip and the window's edges, and between a tooltip and its element. */
const edgeGapPx = 8;
const anchorGapPx = 8;

interface Shown {
  text: string;
  /** The element's box when the tooltip was asked for. */
  anchor: { left: number; right: number; top: number; bottom: number };
  below: boolean;
}

interface Place {
  left: number;
  top: number;
}

/**
 * Where a tooltip of the measured size goes: centred on its element, below or above it, moved along so it lies
 * inside the window. The tooltip is never narrowed here; its width is its own, capped by its style.
 */
function placeTooltip(
  anchor: Shown["anchor"],
  below: boolean,
  size: { width: number; height: number },
  view: { width: number; height: number },
): Place {
  // Low wins over high: a tooltip larger than the window keeps its start edge in view.
  const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, high));
  const left = clamp((anchor.left + anchor.right) / 2 - size.width / 2, edgeGapPx, view.width - edgeGapPx - size.width);
  const wanted = below ? anchor.bottom + anchorGapPx : anchor.top - anchorGapPx - size.height;
  const top = clamp(wanted, edgeGapPx, view.height - edgeGapPx - size.height);
  return { left, top };
}

/**
 * Tooltips painted by the page itself from the elements' title texts. The window keeps the web view's own tooltip
 * windows off: under X without a compositor they first came up as empty black boxes and could stay after the
 * pointer left. Painted here, a tooltip is part of the page's frame and goes when the pointer goes.
 */
export function PageTooltip() {
  const [shown, setShown] = useState<Shown | null>(null);
  const [place, setPlace] = useState<Place | null>(null);
  const tip = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const target = useRef<Element | null>(null);

  useEffect(() => {
    const clear = () => {
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = null;
      target.current = null;
      setShown(null);
    };
    const over = (event: PointerEvent) => {
      const element = event.target instanceof Element ? event.target.closest("[title]") : null;
      if (element === target.current) return;
      clear();
      const text = element?.getAttribute("title") ?? "";
      if (!element || text.trim() === "") return;
      target.current = element;
      timer.current = setTimeout(() => {
        timer.current = null;
        if (target.current !== element || !element.isConnected) return;
        const rect = element.getBoundingClientRect();
        const below = rect.bottom + 40 < window.innerHeight;
        setPlace(null);
        setShown({ text, anchor: { left: rect.left, right: rect.right, top: rect.top, bottom: rect.bottom }, below });
      }, tooltipDelayMs);
    };
    const leaveWindow = (event: PointerEvent) => {
      if (event.relatedTarget === null) clear();
    };
    window.addEventListener("pointerover", over);
    window.addEventListener("pointerout", leaveWindow);
    window.addEventListener("pointerdown", clear, true);
    window.addEventListener("keydown", clear, true);
    window.addEventListener("wheel", clear, { capture: true, passive: true });
    window.addEventListener("blur", clear);
    // A new size moves the page under a tooltip that stays put: it would point at whatever lies there now.
    window.addEventListener("resize", clear);
    return () => {
      clear();
      window.removeEventListener("pointerover", over);
      window.removeEventListener("pointerout", leaveWindow);
      window.removeEventListener("pointerdown", clear, true);
      window.removeEventListener("keydown", clear, true);
      window.removeEventListener("wheel", clear, { capture: true });
      window.removeEventListener("blur", clear);
      window.removeEventListener("resize", clear);
    };
  }, []);

  // First drawn hidden at the window's top left, where it has the whole width to take its natural size; then
  // measured and moved into place before the frame is painted.
  useLayoutEffect(() => {
    if (!shown || !tip.current) return;
    const box = tip.current.getBoundingClientRect();
    setPlace(
      placeTooltip(
        shown.anchor,
        shown.below,
        { width: box.width, height: box.height },
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
  }, [shown]);

  if (!shown) return null;
  return (
    <div
      ref={tip}
      role="tooltip"
      className="page-tooltip pointer-events-none fixed z-[90] max-w-[min(22rem,calc(100vw-16px))] rounded-control border border-white/10 bg-[#1b1c1f] px-2.5 py-1.5 text-[12px] leading-snug text-ink-title shadow-control"
      style={place ? { left: place.left, top: place.top } : { left: 0, top: 0, visibility: "hidden" }}
    >
      {shown.text}
    </div>
  );
}
