import { useEffect, useRef } from "react";
import type { SkinModel } from "./skinFile";

interface FigurePart {
  source: [number, number, number, number];
  target: [number, number];
  mirrored?: boolean;
}

/** The front of the figure in drawing order, 16 × 32 figure units; a is the arm width. */
export function figureParts(model: SkinModel, textureHeight: number): FigurePart[] {
  const a = model === "slim" ? 3 : 4;
  const full = textureHeight >= 64;
  const parts: FigurePart[] = [{ source: [4, 20, 4, 12], target: [4, 20] }];
  if (full) {
    parts.push(
      { source: [4, 36, 4, 12], target: [4, 20] },
      { source: [20, 52, 4, 12], target: [8, 20] },
      { source: [4, 52, 4, 12], target: [8, 20] },
    );
  } else {
    parts.push({ source: [4, 20, 4, 12], target: [8, 20], mirrored: true });
  }
  parts.push({ source: [20, 20, 8, 12], target: [4, 8] });
  if (full) parts.push({ source: [20, 36, 8, 12], target: [4, 8] });
  parts.push({ source: [44, 20, a, 12], target: [4 - a, 8] });
  if (full) {
    parts.push(
      { source: [44, 36, a, 12], target: [4 - a, 8] },
      { source: [36, 52, a, 12], target: [12, 8] },
      { source: [52, 52, a, 12], target: [12, 8] },
    );
  } else {
    parts.push({ source: [44, 20, a, 12], target: [12, 8], mirrored: true });
  }
  parts.push({ source: [8, 8, 8, 8], target: [4, 0] }, { source: [40, 8, 8, 8], target: [4, 0] });
  return parts;
}

export function FlatSkinFigure({ textureUrl, model, scale = 3 }: { textureUrl: string; model: SkinModel; scale?: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const target = canvas.current;
    if (!target) return;
    let current = true;
    const image = new Image();
    image.crossOrigin = "anonymous";
    image.onload = () => {
      if (!current) return;
      const context = target.getContext("2d");
      if (!context) return;
      context.clearRect(0, 0, target.width, target.height);
      context.imageSmoothingEnabled = false;
      for (const { source, target: at, mirrored } of figureParts(model, image.naturalHeight)) {
        const [sx, sy, width, height] = source;
        const [dx, dy] = [at[0] * scale, at[1] * scale];
        const [dw, dh] = [width * scale, height * scale];
        if (mirrored) {
          context.save();
          context.translate(dx + dw / 2, 0);
          context.scale(-1, 1);
          context.drawImage(image, sx, sy, width, height, -dw / 2, dy, dw, dh);
          context.restore();
        } else {
          context.drawImage(image, sx, sy, width, height, dx, dy, dw, dh);
        }
      }
    };
    image.src = textureUrl;
    return () => {
      current = false;
    };
  }, [textureUrl, model, scale]);

  return (
    <canvas
      ref={canvas}
      width={16 * scale}
      height={32 * scale}
      style={{ width: 16 * scale, height: 32 * scale, imageRendering: "pixelated" }}
      data-model={model}
    />
  );
}
