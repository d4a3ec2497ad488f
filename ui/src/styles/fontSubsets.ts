// Used by the page build: narrows a font package's style sheet to what the pages ship.

const FACE = /\/\*\s*([^*]+?)\s*\*\/\s*@font-face\s*\{[^}]*\}/g;
const SHIPPED_SUBSET = /-latin(-ext)?-\d+-(normal|italic)$/;
const WOFF_FALLBACK = /,\s*url\([^)]*\.woff\)\s*format\(['"]woff['"]\)/g;

/**
 * Keeps the Latin and Latin-extended faces of a style sheet whose faces are each preceded by a
 * comment naming them ("family-latin-ext-400-normal"), and drops their woff fallbacks, so that
 * only woff2 files are referenced and emitted.
 */
export function keepShippedFontSubsets(css: string): string {
  const kept: string[] = [];
  for (const match of css.matchAll(FACE)) {
    if (SHIPPED_SUBSET.test(match[1])) kept.push(match[0].replace(WOFF_FALLBACK, ""));
  }
  return kept.join("\n\n") + "\n";
}
