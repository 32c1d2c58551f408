const blockedWithModifier = new Set(["r", "p", "f", "+", "-", "=", "0"]);

function blockBrowserKeys(event: KeyboardEvent): void {
  const key = event.key.toLowerCase();
  if (key === "f5") {
    event.preventDefault();
    return;
  }
  if ((event.ctrlKey || event.metaKey) && blockedWithModifier.has(key)) event.preventDefault();
}

/** No context menu, reload, print, find or zoom: none of them makes sense in the launcher window. */
export function installBrowserGuards(target: Window = window): void {
  target.addEventListener("contextmenu", (event) => event.preventDefault());
  target.addEventListener("keydown", blockBrowserKeys);
}
