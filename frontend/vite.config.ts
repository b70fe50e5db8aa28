import { defineConfig } from "vitest/config";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// The shell embeds dist/ as a fixed table of four files: index.html, one script and one
// style sheet under assets/ (named "index-" + content hash), and app-icon.png. So: no
// code splitting, one CSS file, no preload helper, and nothing inlined into the document.
export default defineConfig(({ mode }) => ({
  plugins: [svelte()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  server: { port: 1420, strictPort: true },
  // Svelte's client runtime (mount, effects) is only picked with the browser condition.
  resolve: mode === "test" ? { conditions: ["browser"] } : undefined,
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts"],
    watch: false,
  },
}));
