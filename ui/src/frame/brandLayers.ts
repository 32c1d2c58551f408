export const brandIconUrl = "/assets/textures/thornvale_icon.png";

export interface BrandLayers {
  frame: string;
  northWest: string;
  northEast: string;
  southWest: string;
  southEast: string;
}

export type BrandLayerName = keyof BrandLayers;
export const brandLayerNames: readonly BrandLayerName[] = ["frame", "northWest", "northEast", "southWest", "southEast"];

/** Which layer a pixel belongs to, or null for a pixel that no layer keeps. */
export function classifyBrandPixel(
  r: number,
  g: number,
  b: number,
  x: number,
  y: number,
  width: number,
  height: number,
): BrandLayerName | null {
  const red = r > 110 && r > 1.7 * g && r > 1.45 * b;
  const grey = r > 100 && Math.max(r, g, b) - Math.min(r, g, b) <= 4;
  const left = x < width / 2;
  const upper = y < Math.floor(height / 2) + 1;
  if (red) {
    if (left && upper) return "northWest";
    if (!left && !upper) return "southEast";
    return null;
  }
  if (grey) {
    if (!left && upper) return "northEast";
    if (left && !upper) return "southWest";
    return null;
  }
  return "frame";
}

export function splitBrandMark(image: HTMLImageElement): BrandLayers {
  const width = image.naturalWidth;
  const height = image.naturalHeight;
  const source = document.createElement("canvas");
  source.width = width;
  source.height = height;
  const reader = source.getContext("2d", { willReadFrequently: true });
  if (!reader) throw new Error("Could not read the Thornvale mark");
  reader.drawImage(image, 0, 0);
  const pixels = reader.getImageData(0, 0, width, height).data;

  const layers = Object.fromEntries(
    brandLayerNames.map((name) => [name, new ImageData(width, height)]),
  ) as Record<BrandLayerName, ImageData>;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 4;
      if (pixels[at + 3] === 0) continue;
      const name = classifyBrandPixel(pixels[at], pixels[at + 1], pixels[at + 2], x, y, width, height);
      if (name) layers[name].data.set(pixels.subarray(at, at + 4), at);
    }
  }

  const writer = document.createElement("canvas");
  writer.width = width;
  writer.height = height;
  const context = writer.getContext("2d");
  if (!context) throw new Error("Could not render the Thornvale mark");
  const encoded = {} as BrandLayers;
  for (const name of brandLayerNames) {
    context.clearRect(0, 0, width, height);
    context.putImageData(layers[name], 0, 0);
    encoded[name] = writer.toDataURL("image/png");
  }
  return encoded;
}
