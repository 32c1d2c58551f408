import { useEffect, useRef, useState } from "react";
import { animationsEnabled } from "../host/motion";
import { BrandMark } from "./BrandMark";

const activeClass = "brand-reveal-active";

export function BrandReveal() {
  const [playing, setPlaying] = useState(animationsEnabled);
  const overlay = useRef<HTMLDivElement>(null);

  useEffect(() => {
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
    <div ref={overlay} className="brand-reveal" aria-hidden>
      <BrandMark mode="assemble" className="brand-reveal__mark" />
    </div>
  );
}
