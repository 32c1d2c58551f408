import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// The end-to-end suite lives in tests/e2e/ at the repository root; its imports resolve here.
export default defineConfig({
  resolve: {
    alias: { "playwright-core": here("./node_modules/playwright-core/index.mjs") },
  },
  server: { fs: { allow: [here("..")] } },
  test: {
    root: here("../tests/e2e"),
    include: ["**/*.e2e.ts"],
    environment: "node",
    testTimeout: 30_000,
    hookTimeout: 30_000,
    fileParallelism: false,
  },
});
