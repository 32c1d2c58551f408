import { useEffect, useState } from "react";
import { brandIconUrl, brandLayerNames, splitBrandMark, type BrandLayers } from "./brandLayers";

const assembleMs = 880;

/**
 * The brand mark. Assembling, it splits the icon at once but holds the assembly while `paused` (the brand reveal
 * prepares it before the window is on screen).
 */
export function BrandMark({
  mode = "static",
  className = "",
  paused = false,
}: {
  mode?: "static" | "assemble";
  className?: string;
  paused?: boolean;
}) {
  const [layers, setLayers] = useState<BrandLayers | null>(null);
  const [assembling, setAssembling] = useState(mode === "assemble");

  useEffect(() => {
    if (mode !== "assemble") return;
    let cancelled = false;
    const image = new Image();
    image.onload = () => {
      if (cancelled) return;
      try {
        setLayers(splitBrandMark(image));
      } catch {
        setAssembling(false);
      }
    };
    image.onerror = () => {
      if (!cancelled) setAssembling(false);
    };
    image.src = brandIconUrl;
    return () => {
      cancelled = true;
    };
  }, [mode]);

  useEffect(() => {
    if (!layers || paused) return;
    const timer = setTimeout(() => {
      setLayers(null);
      setAssembling(false);
    }, assembleMs);
    return () => clearTimeout(timer);
  }, [layers, paused]);

  return (
    <span className={`brand-mark ${className}`}>
      <img src={brandIconUrl} alt="" draggable={false} style={assembling ? { visibility: "hidden" } : undefined} />
      {layers &&
        brandLayerNames.map((name) => (
          <img key={name} src={layers[name]} alt="" draggable={false} className={`brand-mark__layer brand-mark__layer--${name}`} />
        ))}
    </span>
  );
}
