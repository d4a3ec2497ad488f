import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

const root = import.meta.dirname;

// The build writes where the caller says (the C++ build points it into its own build folder), so a
// build never leaves output in the source tree.
const outDir = resolve(root, process.env.BRISEL_UI_OUT ?? "out");

// Every page applies the saved theme before its first paint, so the theme script must run inline,
// early in <head>. Pages mark its place with THEME_SLOT; one source file feeds them all, and the packer
// records the script's hash for the security policy.
const THEME_SLOT = "<!-- theme-script -->";

function themeScript(): Plugin {
  const source = readFileSync(resolve(root, "src/theme/theme-init.js"), "utf8").trim();
  return {
    name: "brisel-theme-script",
    transformIndexHtml: {
      order: "pre",
      handler(html, ctx) {
        if (!html.includes(THEME_SLOT)) {
          throw new Error(`${ctx.filename}: missing ${THEME_SLOT} in <head>`);
        }
        return html.replace(THEME_SLOT, () => `<script>${source}</script>`);
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), themeScript()],
  base: "/",
  build: {
    outDir,
    emptyOutDir: true,
    // Every asset stays a file of its own: the policy admits data: URLs for images only, so an inlined
    // font (font-src falls back to default-src 'self') would be refused.
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: {
        index: resolve(root, "index.html"),
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
  },
});
