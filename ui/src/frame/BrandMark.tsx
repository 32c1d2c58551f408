import { useEffect, useState } from "react";
import { brandIconUrl, brandLayerNames, splitBrandMark, type BrandLayers } from "./brandLayers";

const assembleMs = 880;

export function BrandMark({ mode = "static", className = "" }: { mode?: "static" | "assemble"; className?: string }) {
  const [layers, setLayers] = useState<BrandLayers | null>(null);
  const [assembling, setAssembling] = useState(mode === "assemble");

  useEffect(() => {
    if (mode !== "assemble") return;
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const image = new Image();
    image.onload = () => {
      if (cancelled) return;
      try {
        setLayers(splitBrandMark(image));
      } catch {
        setAssembling(false);
        return;
      }
      timer = setTimeout(() => {
        setLayers(null);
        setAssembling(false);
      }, assembleMs);
    };
    image.onerror = () => {
      if (!cancelled) setAssembling(false);
    };
    image.src = brandIconUrl;
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [mode]);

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
