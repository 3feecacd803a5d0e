// The relay's own pages and blobs in headless Chromium, against a relay server in a child process:
// what one member sends must never run as script on the relay's origin.
// Usage: node relay-pages.test.mjs <zephlink_tests>
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdtempSync, rmSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { launchChromium } from "./chromium.mjs";

const relayProgram = process.argv[2];
// Every wait allows for a machine whose load is twice its cores; none of them measures speed.
const LIMIT = 60000;
const RUN_MARK = "owned";
const script = `try { parent.document.title = "${RUN_MARK}"; } catch (e) {} document.title = "${RUN_MARK}";`;

let relay;
let folder;
let browser;
let base;

function startRelay() {
  folder = mkdtempSync(join(tmpdir(), "relay-pages-"));
  relay = spawn(relayProgram, ["--gtest_filter=RelayProcessMain.Serve"], {
    cwd: folder, stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, ZEPHLINK_RELAY_SERVE: "0", QT_QPA_PLATFORM: "offscreen" },
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the relay did not start")), LIMIT);
    relay.once("error", reject);
    relay.once("exit", (code) => reject(new Error("the relay ended before serving: " + code)));
    createInterface({ input: relay.stdout }).on("line", (line) => {
      if (!line.startsWith("RELAY-PORT ")) return;
      clearTimeout(timer);
      resolve(Number(line.slice("RELAY-PORT ".length)));
    });
  });
}

before(async () => {
  base = `http://127.0.0.1:${await startRelay()}`;
  browser = await launchChromium();
});

// Each page in a context of its own, as separate browsers would be.
async function newPage() {
  const context = await browser.newContext();
  context.setDefaultTimeout(LIMIT);
  return context.newPage();
}

after(async () => {
  await browser?.close();
  if (relay && relay.exitCode === null) {
    const exited = new Promise((resolve) => relay.once("exit", resolve));
    relay.stdin.end();  // the relay stops when its input closes
    const timer = setTimeout(() => relay.kill("SIGKILL"), LIMIT);
    await exited;
    clearTimeout(timer);
  }
  if (folder) rmSync(folder, { recursive: true, force: true });
});

// A page on the relay's origin, joined to channel through the relay's own browser client.
async function member(channel) {
  const page = await newPage();
  await page.goto(base + "/playarea.html");
  await page.evaluate(([name, limit]) => new Promise((resolve, reject) => {
    setTimeout(() => reject(new Error("not connected to " + name)), limit);
    window.member = new Zephlink.ZephlinkConnection({ channel: name, reconnect: false });
    window.member.on("connected", resolve);
    window.member.connect();
  }), [channel, LIMIT]);
  return page;
}

// Served as an attachment, a blob becomes a download; the check waits for that, or for its script
// to have run.
async function downloadsWithoutRunning(page, what, open) {
  const outcome = Promise.race([
    page.waitForEvent("download").then((download) => download.cancel()).then(() => "downloaded"),
    page.waitForFunction((mark) => document.title === mark, RUN_MARK).then(() => "ran"),
  ]);
  await open();
  assert.equal(await outcome, "downloaded", what + " ran script on the relay's origin");
  assert.notEqual(await page.title(), RUN_MARK, what + " ran script on the relay's origin");
}

test("uploaded blobs that a browser would run are served so that they cannot", async () => {
  const page = await member("xss");
  const uploads = [
    ["evil.html", "text/html", `<script>${script}</script>`],
    ["evil.svg", "image/svg+xml", `<svg xmlns="http://www.w3.org/2000/svg"><script>${script}</script></svg>`],
    ["evil.js", "text/javascript", script],
  ];
  await page.evaluate(([files, limit]) => new Promise((resolve, reject) => {
    const waiting = new Set(files.map((f) => f[0]));
    setTimeout(() => reject(new Error("the relay did not store " + [...waiting].join(", "))), limit);
    window.member.on("blob", (m) => {
      if (m.exists) waiting.delete(m.name);
      if (!waiting.size) resolve();
    });
    for (const [name, type, text] of files) window.member.uploadBlob(name, `data:${type};base64,` + btoa(text));
  }), [uploads, LIMIT]);

  for (const [name] of uploads) {
    const url = `/api/channel/xss/blob/${name}`;
    const headers = await page.evaluate(async (u) => Object.fromEntries((await fetch(u)).headers), url);
    assert.equal(headers["x-content-type-options"], "nosniff", name);
    assert.match(headers["content-security-policy"] || "", /sandbox/, name);
    assert.equal(headers["content-disposition"], "attachment", name);

    await downloadsWithoutRunning(page, name + " in a frame", () => page.evaluate((u) => {
      const frame = document.createElement("iframe");
      frame.src = u;
      document.body.appendChild(frame);
    }, url));
    const opened = await newPage();
    // goto fails on a download: the race above tells what happened instead.
    await downloadsWithoutRunning(opened, name + " opened", () => opened.goto(base + url).catch(() => {}));
    await opened.close();
  }
  await page.close();
});

test("the console shows only data and web addresses from peers as links", async () => {
  const consolePage = await newPage();
  await consolePage.goto(base + "/");
  await consolePage.waitForFunction(() => /connected as/.test(document.getElementById("state").textContent));

  const attacker = await member("zephlinkDebug");
  await attacker.evaluate(() => {
    const blob = (name, data) => window.member.send({ __zephlink: { type: "blob", name, i: 1, of: 1, data } });
    blob("click me", 'javascript:document.title="owned"');
    blob("notes.txt", "data:text/plain;base64," + btoa("harmless"));
  });
  // The harmless one shows as a link; the script address does not become one.
  await consolePage.waitForFunction(() => [...document.querySelectorAll("#blobs a")].some((a) => a.textContent === "notes.txt"));
  await consolePage.waitForFunction(() => /click me refused/.test(document.getElementById("log").textContent));
  const hrefs = await consolePage.$$eval("#blobs a", (links) => links.map((a) => a.getAttribute("href")));
  assert.ok(hrefs.every((h) => /^(data:|https?:)/i.test(h)), JSON.stringify(hrefs));
  // A javascript: address runs within the click itself.
  for (const link of await consolePage.$$("#blobs a[href^='javascript:' i]")) await link.click();
  assert.notEqual(await consolePage.title(), RUN_MARK, "a clicked link ran script on the relay's origin");
  await attacker.close();
  await consolePage.close();
});
