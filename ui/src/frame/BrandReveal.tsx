import { useEffect, useState } from "react";
import { animationsEnabled } from "../host/motion";
import { BrandMark } from "./BrandMark";

const activeClass = "brand-reveal-active";

export function BrandReveal() {
  const [playing, setPlaying] = useState(animationsEnabled);

  useEffect(() => {
    if (!playing) return;
    const root = document.documentElement;
    root.classList.add(activeClass);
    // Switching animations off stops the overlay's animation; end the reveal with it.
    const observer = new MutationObserver(() => {
      if (root.dataset.motion === "off") setPlaying(false);
    });
    observer.observe(root, { attributes: true, attributeFilter: ["data-motion"] });
    return () => {
      observer.disconnect();
      root.classList.remove(activeClass);
    };
  }, [playing]);

  if (!playing) return null;
  const finish = (event: React.AnimationEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) setPlaying(false);
  };
  return (
    <div className="brand-reveal" aria-hidden onAnimationEnd={finish} onAnimationCancel={finish}>
      <BrandMark mode="assemble" className="brand-reveal__mark" />
    </div>
  );
}
