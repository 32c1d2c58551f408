import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createLogger, defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

const require = createRequire(import.meta.url);

// The stylesheet and the window shell expect the fonts under fixed names in /assets/fonts/.
const fontFiles: Record<string, string> = {
  "eb-garamond-cyrillic.woff2": "@fontsource-variable/eb-garamond/files/eb-garamond-cyrillic-wght-normal.woff2",
  "eb-garamond-latin.woff2": "@fontsource-variable/eb-garamond/files/eb-garamond-latin-wght-normal.woff2",
  "pt-sans-regular-cyrillic.woff2": "@fontsource/pt-sans/files/pt-sans-cyrillic-400-normal.woff2",
  "pt-sans-regular-latin.woff2": "@fontsource/pt-sans/files/pt-sans-latin-400-normal.woff2",
  "pt-sans-bold-cyrillic.woff2": "@fontsource/pt-sans/files/pt-sans-cyrillic-700-normal.woff2",
  "pt-sans-bold-latin.woff2": "@fontsource/pt-sans/files/pt-sans-latin-700-normal.woff2",
};

function embeddedFonts(): Plugin {
  const read = (name: string) => readFileSync(require.resolve(fontFiles[name]));
  return {
    name: "velmora-fonts",
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const match = /^\/assets\/fonts\/([a-z0-9-]+\.woff2)$/.exec(req.url ?? "");
        if (!match || !(match[1] in fontFiles)) return next();
        res.setHeader("Content-Type", "font/woff2");
        res.end(read(match[1]));
      });
    },
    generateBundle() {
      for (const name of Object.keys(fontFiles)) {
        this.emitFile({ type: "asset", fileName: `assets/fonts/${name}`, source: read(name) });
      }
    },
  };
}

// The dev server's React refresh preamble is an inline script, which the page's policy forbids.
function devWithoutPolicy(): Plugin {
  return {
    name: "velmora-dev-policy",
    apply: "serve",
    transformIndexHtml(html) {
      return html.replace(/<meta http-equiv="Content-Security-Policy"[^>]*>\s*/, "");
    },
  };
}

// The stylesheet names the fonts by their served paths, which exist only once the bundle is written.
const logger = createLogger();
const warn = logger.warn.bind(logger);
logger.warn = (message, options) => {
  if (/\/assets\/fonts\/[a-z0-9-]+\.woff2 referenced in/.test(message)) return;
  warn(message, options);
};

export default defineConfig({
  base: "/",
  customLogger: logger,
  plugins: [react(), tailwindcss(), embeddedFonts(), devWithoutPolicy()],
  server: { host: "127.0.0.1", port: 5273, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: "es2022",
    // The 3-D skin viewer is one ~525 kB chunk of its own, loaded only when a preview first mounts.
    chunkSizeWarningLimit: 600,
  },
});
