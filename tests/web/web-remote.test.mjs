// The web remote page in headless Chromium against the real web server over a recording
// application. Usage: node web-remote.test.mjs <web_remote_test_server> [screenshot folder]
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { launchChromium } from "./chromium.mjs";

const serverBinary = process.argv[2];
// Every wait allows for a machine whose load is twice its cores; none of them measures speed.
const LIMIT = 60000;
const shotDir = process.argv[3] || join(tmpdir(), "brelvox-web-screenshots");

// The test server: commands go in on stdin, events come out as "EVENT {...}" lines.
class TestServer {
  constructor(binary) {
    this.events = [];
    this.waiters = [];
    this.process = spawn(binary, [], { stdio: ["pipe", "pipe", "inherit"] });
    createInterface({ input: this.process.stdout }).on("line", (line) => {
      if (!line.startsWith("EVENT ")) return;
      this.events.push(JSON.parse(line.slice(6)));
      for (const w of [...this.waiters]) w();
    });
  }
  waitFor(predicate, timeoutMs = LIMIT, what = "event") {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.events.find(predicate);
        if (!found) return false;
        this.waiters = this.waiters.filter((w) => w !== check);
        clearTimeout(timer);
        resolve(found);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error("timed out waiting for " + what));
      }, timeoutMs);
      if (!check()) this.waiters.push(check);
    });
  }
  async command(command) {
    const mark = this.events.length;
    this.process.stdin.write(JSON.stringify(command) + "\n");
    await this.waitFor((e, i) => i >= mark && e.done === command.op, LIMIT, "done " + command.op);
  }
  calls() { return this.events.filter((e) => e.call).map((e) => e.call); }
  async waitForCalls(expected) {
    await this.waitFor(() => JSON.stringify(this.calls()) === JSON.stringify(expected), LIMIT,
                       "calls " + JSON.stringify(expected) + ", have " + JSON.stringify(this.calls()));
  }
  clearCalls() { this.events = this.events.filter((e) => !e.call); }
  async stop() {
    if (this.process.exitCode !== null) return;
    const exited = new Promise((resolve) => this.process.once("exit", resolve));
    this.process.stdin.write(JSON.stringify({ op: "quit" }) + "\n");
    const timer = setTimeout(() => this.process.kill("SIGKILL"), LIMIT);
    await exited;
    clearTimeout(timer);
  }
}

const state = {
  artist: "Ärtist & <b>Co</b>", title: "Song Title", playerState: 1, duration: 210, position: 65,
  volume: 42, repeat: false, shuffle: true, lastStateFetch: 1700000000000,
  timeProgress: "01:05 / 03:30", fadeDirection: 0, player: "mpd", host: "testhost",
};

let server;
let browser;
let page;
let base;

before(async () => {
  mkdirSync(shotDir, { recursive: true });
  server = new TestServer(serverBinary);
  const { port } = await server.waitFor((e) => e.port, LIMIT, "server start");
  base = `http://127.0.0.1:${port}`;
  browser = await launchChromium();
  page = await newPage({ viewport: { width: 1100, height: 620 } });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function newPage(options) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(LIMIT);
  return context.newPage();
}

const connected = (on = page) => on.waitForSelector("#status.connected");
const shows = (on, state) =>
  on.waitForFunction((title) => document.getElementById("title").textContent === title, state.title);

test("shows artist, title, host, player, progress and volume from the state message", async () => {
  await page.goto(base + "/");
  await connected();
  await server.command({ op: "state", state });
  await page.waitForFunction(() => document.getElementById("artist").textContent.length > 0);
  assert.equal(await page.textContent("#artist"), state.artist);
  assert.equal(await page.textContent("#title"), state.title);
  assert.equal(await page.textContent("#source"), "testhost - mpd");
  assert.equal(await page.textContent("#time"), "01:05 / 03:30");
  assert.deepEqual(await page.$eval("#progress", (p) => [p.value, p.max]), [65, 210]);
  assert.equal(await page.$eval("#volume", (v) => v.value), "42");
  const cover = await page.$eval("#cover", (img) => img.getAttribute("src"));
  assert.match(cover, /^\/artwork\.png\?rnd=\d+$/);
  await page.screenshot({ path: join(shotDir, "web-remote-desktop.png") });
});

test("the cover follows the program's cover, also when it comes late and for equal tags", async () => {
  const coverWidth = (width) =>
    page.waitForFunction((w) => {
      const img = document.getElementById("cover");
      return img.complete && img.naturalWidth === w;
    }, width);
  await server.command({ op: "cover", width: 10 });
  await server.command({ op: "state", state });
  await coverWidth(10);
  // The next song's first state comes while its cover is still loading; the loader finishes after.
  await server.command({ op: "state", state: { ...state, title: "Next Song" } });
  await server.command({ op: "cover", width: 20 });
  await server.command({ op: "state", state: { ...state, title: "Next Song" } });
  await coverWidth(20);
  // Untagged files: every song has the same empty artist and title.
  const untagged = { ...state, artist: "", title: "" };
  await server.command({ op: "state", state: untagged });
  await server.command({ op: "cover", width: 30 });
  await server.command({ op: "state", state: untagged });
  await coverWidth(30);
  await server.command({ op: "state", state });
});

test("its buttons and its slider send the command messages", async () => {
  server.clearCalls();
  for (const cmd of ["previous", "play", "pause", "next"]) await page.click(`button[data-cmd="${cmd}"]`);
  await server.waitForCalls(["previous", "play", "pause", "next"]);

  // Moving the slider sends nothing; letting go of it sends the value as text.
  server.clearCalls();
  await page.$eval("#volume", (v) => { v.value = "20"; v.dispatchEvent(new Event("input")); });
  await page.click('button[data-cmd="play"]');
  await server.waitForCalls(["play"]);
  await page.$eval("#volume", (v) => v.dispatchEvent(new Event("change")));
  await server.waitForCalls(["play", "setVolume:20"]);

  server.clearCalls();
  await page.locator("#volume").fill("37");
  await server.waitForCalls(["setVolume:37"]);
});

test("a fade disables the slider until it ends", async () => {
  await server.command({ op: "state", state: { ...state, fadeDirection: -1 } });
  await page.waitForSelector("#volume:disabled");
  await server.command({ op: "state", state });
  await page.waitForSelector("#volume:enabled");
});

test("the control flags hide and show the transport and volume rows", async () => {
  await server.command({ op: "flag", key: "transportControl", value: false });
  await page.waitForSelector("#transport", { state: "hidden" });
  assert.ok(await page.isVisible("#volumeRow"));
  await server.command({ op: "flag", key: "volumeControl", value: false });
  await page.waitForSelector("#volumeRow", { state: "hidden" });
  await server.command({ op: "flag", key: "transportControl", value: true });
  await server.command({ op: "flag", key: "volumeControl", value: true });
  await page.waitForSelector("#transport", { state: "visible" });
  await page.waitForSelector("#volumeRow", { state: "visible" });
});

// What a page shows without a connection is the last state, marked as old, and nothing can be pressed.
const everything = ["artist", "title", "cover", "time", "progress"];
const staleness = (on) => on.evaluate((shown) => {
  const faded = (id) => {
    for (let e = document.getElementById(id); e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (Number(style.opacity) < 0.6 || style.filter.includes("grayscale")) return true;
    }
    return false;
  };
  return {
    faded: shown.filter(faded),
    enabled: [...document.querySelectorAll("#transport button, #volume")].filter((c) => !c.disabled)
      .map((c) => c.dataset.cmd || c.id),
  };
}, everything);

test("marks what it shows as stale and its controls as unavailable while the server is away", async () => {
  assert.deepEqual(await staleness(page), { faded: [], enabled: ["previous", "play", "pause", "next", "volume"] });
  await server.command({ op: "server", on: false });
  try {
    // The page marks itself in the same step that takes the connection's end.
    await page.waitForSelector("#status:not(.connected)");
    await page.screenshot({ path: join(shotDir, "web-remote-not-connected.png") });
    assert.deepEqual(await staleness(page), { faded: everything, enabled: [] });
    // The last state stays in view, as it was.
    assert.equal(await page.textContent("#title"), state.title);
    assert.equal(await page.textContent("#time"), state.timeProgress);
    await server.command({ op: "flag", key: "transportControl", value: false });  // nobody hears this
  } finally {
    await server.command({ op: "server", on: true });
  }
  await connected();
  // The welcome message carries the flags as they are now, and the last state.
  await page.waitForSelector("#transport", { state: "hidden" });
  assert.equal(await page.textContent("#source"), "testhost - mpd");
  await server.command({ op: "flag", key: "transportControl", value: true });
  await page.waitForSelector('button[data-cmd="next"]:enabled');
  assert.deepEqual(await staleness(page), { faded: [], enabled: ["previous", "play", "pause", "next", "volume"] });
  server.clearCalls();
  await page.click('button[data-cmd="next"]');
  await server.waitForCalls(["next"]);
});

test("the play and pause buttons show the player's state as the window's do", async () => {
  const GREEN = "rgb(0, 255, 0)";
  const YELLOW = "rgb(255, 255, 0)";
  const marks = () => page.$$eval('#transport button[data-cmd="play"], #transport button[data-cmd="pause"]',
    (buttons) => buttons.map((b) => [b.getAttribute("aria-pressed"), getComputedStyle(b).backgroundColor]));
  for (const [playerState, play, pause] of [[1, ["true", GREEN], ["false", null]],
                                             [0, ["false", null], ["true", YELLOW]],
                                             [2, ["true", GREEN], ["false", null]],
                                             [undefined, ["false", null], ["true", YELLOW]]]) {
    const marked = { ...state, playerState, title: "playerState " + playerState };
    await server.command({ op: "state", state: marked });
    await shows(page, marked);
    const [[playPressed, playColour], [pausePressed, pauseColour]] = await marks();
    assert.deepEqual([playPressed, pausePressed], [play[0], pause[0]], "playerState " + playerState);
    for (const [wanted, colour] of [[play[1], playColour], [pause[1], pauseColour]]) {
      if (wanted) assert.equal(colour, wanted, "playerState " + playerState);
      else assert.ok(colour !== GREEN && colour !== YELLOW, "playerState " + playerState + ": " + colour);
    }
    await page.screenshot({ path: join(shotDir, `web-remote-playerState-${playerState}.png`) });
  }
  await server.command({ op: "state", state });
});

test("the pop-out window is named Brelvox, sized 455 by 530 and has no pop-out button", async () => {
  await page.evaluate(() => {
    const open = window.open.bind(window);
    window.open = (...args) => { window.openedWith = args; return open(...args); };
  });
  const [popup] = await Promise.all([page.context().waitForEvent("page"), page.click("#popout")]);
  await popup.waitForLoadState();
  assert.deepEqual(await page.evaluate(() => window.openedWith), [base + "/", "Brelvox", "width=455,height=530"]);
  assert.equal(await popup.evaluate(() => window.name), "Brelvox");
  assert.ok(await popup.isHidden("#popout"));
  await popup.setViewportSize({ width: 455, height: 530 });
  await connected(popup);
  await popup.waitForFunction(() => document.getElementById("artist").textContent.length > 0);
  await popup.screenshot({ path: join(shotDir, "web-remote-popout.png") });
  await popup.close();
});

// Long names wrap; the transport row and the volume stay on screen all the same.
const longState = { ...state, artist: "The Extraordinarily Long-Named Philharmonic Orchestra of Somewhere",
                    title: "Variations on a Theme That Goes On and On, Live at the Great Hall (Remastered)" };

test("fits phones held either way and a desktop without scrolling, its controls on screen", async () => {
  await server.command({ op: "state", state: longState });
  const sizes = [
    { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
    { viewport: { width: 844, height: 390 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
    { viewport: { width: 1280, height: 800 } },
  ];
  for (const options of sizes) {
    const { width, height } = options.viewport;
    const size = `${width}x${height}`;
    const mobile = await newPage(options);
    await mobile.goto(base + "/");
    await connected(mobile);
    await shows(mobile, longState);
    await mobile.waitForSelector('button[data-cmd="next"]:enabled');
    const extent = await mobile.evaluate(() => [document.scrollingElement.scrollWidth,
      document.scrollingElement.scrollHeight, innerWidth, innerHeight]);
    assert.ok(extent[0] <= extent[2], `${size}: nothing sticks out sideways (${extent})`);
    assert.ok(extent[1] <= extent[3], `${size}: no scrolling (${extent})`);
    for (const control of ["previous", "play", "pause", "next"].map((c) => `button[data-cmd="${c}"]`)
                          .concat("#volume")) {
      const box = await mobile.locator(control).boundingBox();
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height,
                `${size}: ${control} on screen (${JSON.stringify(box)})`);
      if (control !== "#volume") assert.ok(box.height >= 44, `${size}: ${control} big enough to tap`);
    }
    await mobile.screenshot({ path: join(shotDir, `web-remote-${size}.png`) });
    if (options.hasTouch) {
      server.clearCalls();
      await mobile.tap('button[data-cmd="pause"]');
      await server.waitForCalls(["pause"]);
    }
    await mobile.context().close();
  }
  await server.command({ op: "state", state });
});
