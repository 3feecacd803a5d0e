// The web remote page of a running program, in headless Chromium, driven line by line for the
// whole-road test. Usage: node whole-road-page.mjs <chromium> <page address> [screenshot folder]
// Reads one JSON command a line on stdin and answers each with one JSON line on stdout:
//   {"op":"await","title":T[,"colour":[r,g,b]]}  once the page shows title T and its cover has loaded
//                             (with that colour in its middle, when given): what it shows
//   {"op":"click","cmd":C}    clicks the transport button C
//   {"op":"screenshot","name":N}
// Ends when stdin closes.
import { createInterface } from "node:readline";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launchChromium } from "./chromium.mjs";

const [chromiumPath, address, shotDir] = process.argv.slice(2);
// Every wait allows for a machine whose load is twice its cores; none of them measures speed.
const LIMIT = 60000;

const answer = (object) => process.stdout.write(JSON.stringify(object) + "\n");

// What the page shows once its title is the one awaited and the cover for that song has loaded; the
// cover's colour is read from its middle pixel.
async function shown(page, title, colour) {
  // The cover may come after the song's first state; with a colour given, the wait lasts until the
  // page shows that one.
  await page.waitForFunction(([wanted, colour]) => {
    const img = document.getElementById("cover");
    if (document.getElementById("title").textContent !== wanted || !img.complete || img.naturalWidth === 0 ||
        !img.src.includes("/artwork.png?rnd=")) return false;
    if (!colour) return true;
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext("2d");
    context.drawImage(img, 0, 0);
    const pixel = context.getImageData(img.naturalWidth >> 1, img.naturalHeight >> 1, 1, 1).data;
    return colour.every((c, i) => pixel[i] === c);
  }, [title, colour]);
  return page.evaluate(() => {
    const img = document.getElementById("cover");
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext("2d");
    context.drawImage(img, 0, 0);
    const [r, g, b] = context.getImageData(img.naturalWidth >> 1, img.naturalHeight >> 1, 1, 1).data;
    const text = (id) => document.getElementById(id).textContent;
    return { artist: text("artist"), title: text("title"), time: text("time"), source: text("source"),
             cover: [r, g, b], coverSize: [img.naturalWidth, img.naturalHeight] };
  });
}

const browser = await launchChromium(chromiumPath);
try {
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  page.setDefaultTimeout(LIMIT);
  await page.goto(address);
  await page.waitForSelector("#status.connected");
  answer({ connected: true });
  for await (const line of createInterface({ input: process.stdin })) {
    const command = JSON.parse(line);
    try {
      if (command.op === "await") {
        answer(await shown(page, command.title, command.colour));
      } else if (command.op === "click") {
        await page.click(`button[data-cmd="${command.cmd}"]`);
        answer({ clicked: command.cmd });
      } else if (command.op === "screenshot" && shotDir) {
        mkdirSync(shotDir, { recursive: true });
        await page.screenshot({ path: join(shotDir, command.name) });
        answer({ saved: command.name });
      } else {
        answer({ error: "unknown command " + line });
      }
    } catch (e) {
      answer({ error: String(e.message || e).split("\n")[0] });
    }
  }
} finally {
  await browser.close();
}
