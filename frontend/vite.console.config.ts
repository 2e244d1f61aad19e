// The devserver's console, embedded in the devserver like the agent's window is in the agent: a
// fixed set of files without hashes in their names, served with "no-store" under /console/.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

export default defineConfig({
  root: fileURLToPath(new URL("./console", import.meta.url)),
  base: "/console/",
  publicDir: fileURLToPath(new URL("./public", import.meta.url)),
  esbuild: { jsx: "automatic", jsxImportSource: "preact", legalComments: "none" },
  build: {
    outDir: process.env.TOBRINEL_UI_OUT || fileURLToPath(new URL("./dist-console", import.meta.url)),
    emptyOutDir: true,
    target: "es2020",
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/console.js",
        chunkFileNames: "assets/console-[name].js",
        assetFileNames: "assets/console[extname]",
      },
    },
  },
});
