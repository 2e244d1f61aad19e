// The UI is embedded in the agent as a fixed set of files: index.html, one script, one style
// sheet and the logo. Names carry no hashes, so the generated source that embeds them stays
// stable; the agent serves them with "no-store" instead of relying on cache busting.
import { defineConfig } from "vitest/config";

export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact", legalComments: "none" },
  build: {
    // The build folder of the agent passes its own output folder.
    outDir: process.env.TOBRINEL_UI_OUT || "dist",
    emptyOutDir: true,
    target: "es2020",
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/app.js",
        chunkFileNames: "assets/app-[name].js",
        assetFileNames: "assets/app[extname]",
      },
    },
  },
  test: { environment: "node", include: ["src/**/*.test.ts", "console/src/**/*.test.ts"] },
});
