// Shown when the program was built without the interface: reveal the window so the message is seen.
requestAnimationFrame(() => requestAnimationFrame(() => window.__VELMORA_IPC__?.invoke("window_show")));
