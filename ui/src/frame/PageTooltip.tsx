import { useEffect, useRef, useState } from "react";

/** How long the pointer rests on an element before its tooltip shows. */
export const tooltipDelayMs = 500;

interface Shown {
  text: string;
  left: number;
  top: number;
  below: boolean;
}

/**
 * Tooltips painted by the page itself from the elements' title texts. The window keeps the web view's own tooltip
 * windows off: under X without a compositor they first came up as empty black boxes and could stay after the
 * pointer left. Painted here, a tooltip is part of the page's frame and goes when the pointer goes.
 */
export function PageTooltip() {
  const [shown, setShown] = useState<Shown | null>(null);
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
        setShown({ text, left: rect.left + rect.width / 2, top: below ? rect.bottom + 8 : rect.top - 8, below });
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
    return () => {
      clear();
      window.removeEventListener("pointerover", over);
      window.removeEventListener("pointerout", leaveWindow);
      window.removeEventListener("pointerdown", clear, true);
      window.removeEventListener("keydown", clear, true);
      window.removeEventListener("wheel", clear, { capture: true });
      window.removeEventListener("blur", clear);
    };
  }, []);

  if (!shown) return null;
  return (
    <div
      role="tooltip"
      className="page-tooltip pointer-events-none fixed z-[90] max-w-[min(22rem,calc(100vw-16px))] rounded-control border border-white/10 bg-[#1b1c1f] px-2.5 py-1.5 text-[12px] leading-snug text-ink-title shadow-control"
      style={{
        left: `clamp(8px, ${shown.left}px, calc(100vw - 8px))`,
        top: shown.top,
        transform: `translate(-50%, ${shown.below ? "0" : "-100%"})`,
      }}
    >
      {shown.text}
    </div>
  );
}
