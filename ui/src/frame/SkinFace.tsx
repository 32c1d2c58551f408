import { User } from "lucide-react";
import { useEffect, useRef, useState } from "react";

/** The scale of a skin texture, or null when its size is not a skin's (64×32·S or 64×64·S). */
export function skinScale(width: number, height: number): number | null {
  const scale = width / 64;
  if (!Number.isInteger(scale) || scale < 1) return null;
  return height === 32 * scale || height === 64 * scale ? scale : null;
}

export function drawSkinFace(canvas: HTMLCanvasElement, image: CanvasImageSource, scale: number): boolean {
  const context = canvas.getContext("2d");
  if (!context) return false;
  context.imageSmoothingEnabled = false;
  context.clearRect(0, 0, 64, 64);
  const side = 8 * scale;
  context.drawImage(image, side, side, side, side, 0, 0, 64, 64);
  context.drawImage(image, 40 * scale, side, side, side, 0, 0, 64, 64);
  return true;
}

export function SkinFace({ url }: { url: string | null }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [drawnFor, setDrawnFor] = useState<string | null>(null);

  useEffect(() => {
    if (!url) return;
    let current = true;
    const image = new Image();
    image.onload = () => {
      if (!current || !canvas.current) return;
      const scale = skinScale(image.naturalWidth, image.naturalHeight);
      if (scale !== null && drawSkinFace(canvas.current, image, scale)) setDrawnFor(url);
    };
    image.src = url;
    return () => {
      current = false;
    };
  }, [url]);

  const drawn = url !== null && drawnFor === url;
  return (
    <span className="launcher-skin-face">
      <canvas ref={canvas} width={64} height={64} hidden={!drawn} />
      {!drawn && <User aria-hidden size={24} strokeWidth={1.6} />}
    </span>
  );
}
