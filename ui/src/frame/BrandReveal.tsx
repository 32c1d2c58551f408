import { useLayoutEffect, useRef, useState } from "react";
import { useLauncherApp, useWindowShown } from "../app/context";
import { BrandMark } from "./BrandMark";

const activeClass = "brand-reveal-active";

/**
 * The start-up animation. The frame is veiled from the first paint, but the animation itself starts only when the
 * window is on screen, so every player sees the mark assemble and land in the header.
 */
export function BrandReveal() {
  const { motion } = useLauncherApp();
  const [playing, setPlaying] = useState(motion.animationsEnabled);
  const shown = useWindowShown();
  const overlay = useRef<HTMLDivElement>(null);

  // Before the first paint: a header painted once and then veiled would fade out through its transitions.
  useLayoutEffect(() => {
    if (!playing) return;
    const root = document.documentElement;
    const element = overlay.current;
    root.classList.add(activeClass);
    const finish = (event: Event) => {
      if (event.target === element) setPlaying(false);
    };
    element?.addEventListener("animationend", finish);
    element?.addEventListener("animationcancel", finish);
    // Switching animations off removes the overlay's animation; end the reveal with it.
    const observer = new MutationObserver(() => {
      if (root.dataset.motion === "off") setPlaying(false);
    });
    observer.observe(root, { attributes: true, attributeFilter: ["data-motion"] });
    return () => {
      observer.disconnect();
      element?.removeEventListener("animationend", finish);
      element?.removeEventListener("animationcancel", finish);
      root.classList.remove(activeClass);
    };
  }, [playing]);

  if (!playing) return null;
  return (
    <div ref={overlay} className="brand-reveal" data-waiting={shown ? undefined : ""} aria-hidden>
      <BrandMark mode="assemble" className="brand-reveal__mark" paused={!shown} />
    </div>
  );
}
