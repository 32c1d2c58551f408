/**
 * What decides an element's box in the page's layout, as text: each element's tag and classes, nested. An icon's own
 * drawing is left out (its "lucide-…" name and the spin), so an icon and a spinner in the same box read the same;
 * text is kept, so a label that changes shows. jsdom has no layout: two elements with the same shape get the same box.
 */
export function boxShape(element: Element): string {
  const own = [...element.classList].filter((name) => !name.startsWith("lucide") && name !== "animate-spin").join(" ");
  if (element.tagName.toLowerCase() === "svg") return `svg.${own}`;
  const inner = [...element.childNodes]
    .map((node) => (node instanceof Element ? boxShape(node) : (node.textContent ?? "").trim() ? JSON.stringify(node.textContent) : ""))
    .filter(Boolean);
  return `${element.tagName.toLowerCase()}.${own}(${inner.join(",")})`;
}

/** The spinners in an element: the icons that turn. */
export const spinnersIn = (element: Element) => element.querySelectorAll("svg.animate-spin");
