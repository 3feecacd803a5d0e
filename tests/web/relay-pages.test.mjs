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
    const timer = setTimeout(() => reject(new Error("the relay did not start")), 15000);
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

after(async () => {
  await browser?.close();
  if (relay && relay.exitCode === null) {
    const exited = new Promise((resolve) => relay.once("exit", resolve));
    relay.stdin.end();  // the relay stops when its input closes
    const timer = setTimeout(() => relay.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
  }
  if (folder) rmSync(folder, { recursive: true, force: true });
});

// A page on the relay's origin, joined to channel through the relay's own browser client.
async function member(channel) {
  const page = await browser.newPage();
  await page.goto(base + "/playarea.html");
  await page.evaluate((name) => new Promise((resolve) => {
    window.member = new Zephlink.ZephlinkConnection({ channel: name, reconnect: false });
    window.member.on("connected", resolve);
    window.member.connect();
  }), channel);
  return page;
}

async function neverRuns(page, what) {
  const ran = await page.waitForFunction((mark) => document.title === mark, RUN_MARK, { timeout: 1500 })
    .then(() => true, () => false);
  assert.equal(ran, false, what + " ran script on the relay's origin");
}

test("uploaded blobs that a browser would run are served so that they cannot", async () => {
  const page = await member("xss");
  const uploads = [
    ["evil.html", "text/html", `<script>${script}</script>`],
    ["evil.svg", "image/svg+xml", `<svg xmlns="http://www.w3.org/2000/svg"><script>${script}</script></svg>`],
    ["evil.js", "text/javascript", script],
  ];
  await page.evaluate((files) => new Promise((resolve) => {
    const waiting = new Set(files.map((f) => f[0]));
    window.member.on("blob", (m) => {
      if (m.exists) waiting.delete(m.name);
      if (!waiting.size) resolve();
    });
    for (const [name, type, text] of files) window.member.uploadBlob(name, `data:${type};base64,` + btoa(text));
  }), uploads);

  for (const [name] of uploads) {
    const url = `/api/channel/xss/blob/${name}`;
    const headers = await page.evaluate(async (u) => Object.fromEntries((await fetch(u)).headers), url);
    assert.equal(headers["x-content-type-options"], "nosniff", name);
    assert.match(headers["content-security-policy"] || "", /sandbox/, name);
    assert.equal(headers["content-disposition"], "attachment", name);

    await page.evaluate((u) => {
      const frame = document.createElement("iframe");
      frame.src = u;
      document.body.appendChild(frame);
    }, url);
    await neverRuns(page, name + " in a frame");
    const opened = await browser.newPage();
    await opened.goto(base + url).catch(() => {});  // an attachment starts a download instead
    await neverRuns(opened, name + " opened");
    await opened.close();
  }
  await page.close();
});

test("the console shows only data and web addresses from peers as links", async () => {
  const consolePage = await browser.newPage();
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
  for (const link of await consolePage.$$("#blobs a[href^='javascript:' i]")) await link.click();
  await neverRuns(consolePage, "a clicked link");
  await attacker.close();
  await consolePage.close();
});
