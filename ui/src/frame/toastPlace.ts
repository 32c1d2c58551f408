/**
 * Where the toast column sits: centred at the bottom unless that covers a control, else the first corner or edge that
 * covers no control (and, where one is free of them, no text either).
 */
export type ToastPlace = "bottom" | "bottom-right" | "bottom-left" | "top-right" | "top-left" | "top";

export const toastPlaces: readonly ToastPlace[] = ["bottom", "bottom-right", "bottom-left", "top-right", "top-left", "top"];

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const margin = 24;

/** The column's box at a place, for a column `width` x `height` inside `frame` (below a header `headerHeight` high). */
export function boxAt(place: ToastPlace, frame: Box, width: number, height: number, headerHeight: number): Box {
  const top = place.startsWith("top") ? frame.top + headerHeight + margin / 2 : frame.bottom - margin - height;
  const left = place.endsWith("right")
    ? frame.right - margin - width
    : place.endsWith("left")
      ? frame.left + margin
      : frame.left + (frame.right - frame.left - width) / 2;
  return { left, top, right: left + width, bottom: top + height };
}

const overlaps = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

/**
 * The bottom centre when it covers none of `controls`. Else the first other place that covers no control and no text;
 * else, among the places that cover fewest controls, the first that covers fewest texts (a title under a toast is
 * still better than a button under it).
 */
export function chooseToastPlace(
  controls: readonly Box[],
  boxOf: (place: ToastPlace) => Box,
  texts: readonly Box[] = [],
): ToastPlace {
  let best: ToastPlace = toastPlaces[0];
  let fewest = [Infinity, Infinity];
  for (const place of toastPlaces) {
    const box = boxOf(place);
    const covered = [controls, texts].map((boxes) => boxes.filter((other) => overlaps(other, box)).length);
    if (covered[0] === 0 && (covered[1] === 0 || place === toastPlaces[0])) return place;
    if (covered[0] < fewest[0] || (covered[0] === fewest[0] && covered[1] < fewest[1])) {
      fewest = covered;
      best = place;
    }
  }
  return best;
}

const controlSelector =
  'button, input, select, textarea, a[href], [role="button"], [role="switch"], [role="slider"], [tabindex]:not([tabindex="-1"])';

/** A box of `rect`, when it is drawn and `element` is on top at its centre (not under a dialog or the viewer). */
function shownBox(element: Element, rect: DOMRect): Box | null {
  if (rect.width === 0 || rect.height === 0) return null;
  const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
  if (!hit || !(hit === element || element.contains(hit))) return null;
  return { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
}

/** The controls a player can reach now: on top at their centre (not under a dialog or the viewer), outside `skip`. */
export function reachableControls(root: ParentNode, skip: Element | null): Box[] {
  if (typeof document.elementFromPoint !== "function") return [];
  const boxes: Box[] = [];
  for (const element of root.querySelectorAll(controlSelector)) {
    if (skip?.contains(element)) continue;
    const box = shownBox(element, element.getBoundingClientRect());
    if (box) boxes.push(box);
  }
  return boxes;
}

/**
 * The runs of text the player can read now (titles, labels, values) that lie in one of `areas`, outside `skip`: only
 * those are measured, so a long list costs nothing.
 */
export function readableTexts(root: Node, skip: Element | null, areas: readonly Box[]): Box[] {
  if (typeof document.elementFromPoint !== "function" || typeof document.createRange !== "function") return [];
  const range = document.createRange();
  if (typeof range.getBoundingClientRect !== "function") return [];
  const boxes: Box[] = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || !node.textContent?.trim() || skip?.contains(parent)) continue;
    range.selectNodeContents(node);
    const rect = range.getBoundingClientRect();
    if (!areas.some((area) => overlaps(area, rect))) continue;
    const box = shownBox(parent, rect);
    if (box) boxes.push(box);
  }
  return boxes;
}
