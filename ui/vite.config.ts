import { readFileSync } from "node:fs";
import { basename, resolve } from "node:path";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { keepShippedFontSubsets } from "./src/styles/fontSubsets.ts";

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

// The fonts come from their packages: only the Latin and Latin-extended woff2 files are kept, under
// their own names in /fonts/, with each family's licence beside them.
const FONT_PACKAGES = ["schibsted-grotesk", "source-serif-4", "jetbrains-mono"];
const FONT_STYLE_SHEET = /[\\/]@fontsource[\\/]([^\\/]+)[\\/][^\\/]+\.css$/;

function bundledFonts(): Plugin {
  return {
    name: "brisel-fonts",
    enforce: "pre",
    transform(code, id) {
      if (!FONT_STYLE_SHEET.test(id.split("?")[0])) return null;
      return { code: keepShippedFontSubsets(code), map: null };
    },
    generateBundle() {
      for (const name of FONT_PACKAGES) {
        this.emitFile({
          type: "asset",
          fileName: `fonts/${name}-LICENSE.txt`,
          source: readFileSync(resolve(root, "node_modules/@fontsource", name, "LICENSE"), "utf8"),
        });
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), themeScript(), bundledFonts()],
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
      output: {
        assetFileNames: (asset) => {
          const name = asset.names?.[0] ?? "";
          return name.endsWith(".woff2") ? `fonts/${basename(name)}` : "assets/[name]-[hash][extname]";
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    // The suite runs beside the native tests at several times the cores: a first render that
    // imports the whole page tree can take seconds there, and a test cut off half way leaks its
    // page into the next ones.
    testTimeout: 30_000,
    hookTimeout: 30_000,
    // Worker threads are lighter to start than processes, and every core runs one: the default
    // leaves one core out, which on a two-core machine halves the speed.
    pool: "threads",
    maxWorkers: "100%",
  },
});
