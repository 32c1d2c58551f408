export type SkinModel = "classic" | "slim";

export interface ImportedSkin {
  name: string;
  dataUrl: string;
  model: SkinModel;
}

/** A refused skin file; `key` is the message that explains why. */
export class SkinFileError extends Error {
  readonly key: string;
  constructor(key: string) {
    super(key);
    this.name = "SkinFileError";
    this.key = key;
  }
}

export const maxSkinNameUnits = 40;

/**
 * The upload name: the file name without a final ".png", cut to 40 UTF-16 units (never between the two halves of a
 * surrogate pair), or "skin" when nothing is left.
 */
export function skinUploadName(fileName: string): string {
  const stem = fileName.replace(/\.png$/i, "");
  let cut = stem.slice(0, maxSkinNameUnits);
  const last = cut.charCodeAt(cut.length - 1);
  if (cut.length === maxSkinNameUnits && last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1);
  return cut || "skin";
}

export function isPngFile(file: Pick<File, "name" | "type">): boolean {
  return /\.png$/i.test(file.name) || file.type === "image/png";
}

/** Slim skins leave the back column of the classic right arm (x 54, y 20–31) fully transparent. */
export function detectSkinModel(image: HTMLImageElement): SkinModel {
  if (image.naturalHeight !== 64) return "classic";
  const canvas = document.createElement("canvas");
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  if (!context) return "classic";
  context.drawImage(image, 0, 0);
  const column = context.getImageData(54, 20, 1, 12).data;
  for (let index = 3; index < column.length; index += 4) if (column[index] !== 0) return "classic";
  return "slim";
}

function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

function decodeImage(dataUrl: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error("undecodable"));
    image.src = dataUrl;
  });
}

export async function readSkinFile(file: File): Promise<ImportedSkin> {
  if (!isPngFile(file)) throw new SkinFileError("ui.wardrobe.import.invalid_texture");
  let dataUrl: string;
  try {
    dataUrl = await readAsDataUrl(file);
  } catch {
    throw new SkinFileError("ui.wardrobe.status.load_failed");
  }
  let image: HTMLImageElement;
  try {
    image = await decodeImage(dataUrl);
  } catch {
    throw new SkinFileError("ui.wardrobe.import.invalid_texture");
  }
  const { naturalWidth: width, naturalHeight: height } = image;
  if (width !== 64 || (height !== 64 && height !== 32)) throw new SkinFileError("ui.wardrobe.import.invalid_texture");
  return { name: skinUploadName(file.name), dataUrl, model: detectSkinModel(image) };
}
