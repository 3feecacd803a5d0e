// Headless Chromium for the page tests, started the same way by every one of them.
import { accessSync, constants } from "node:fs";
import { delimiter, join } from "node:path";
import { chromium } from "playwright-core";

// Users' browsers live in different places: a setting first, then PATH.
export function findChromium() {
  if (process.env.BRELVOX_CHROMIUM) return process.env.BRELVOX_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error("chromium not found on PATH (set BRELVOX_CHROMIUM)");
}

// No background traffic: this machine's network is closed.
export function launchChromium(executablePath = findChromium()) {
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath, headless: true, args });
}
