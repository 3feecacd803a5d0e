// The relay (RelayProcessMain.Serve of zephlink_tests, in a child process) while one peer takes all that
// a single cap allows, one attack after the other:
//   uploads   one connection starts 18 MB uploads until refused;
//   folders   one connection uploads into 1,100 new contexts;
//   props     20 connections of one address set 15 channel properties of 60 kB each;
//   crowd     130 members with 252 kB of properties each join one channel, then a newcomer joins;
//   handshake one connection repeats its handshake into 200 channels;
//   paths     one message of 2,200 doubling paths;
//   channels  16 addresses each ask for 300 new channels over HTTP.
// During each: the relay's peak resident memory and the round trip between two members elsewhere
// (median and max). Then join, leave and exit times with 1,000 and 10,000 members, PER_CHANNEL to a
// channel: all join, all leave (until the relay lists none), all join again and the relay is stopped.
// Every status a join sends takes a message id, and ids are made one at a time at 1 ms each: a join
// costs about a millisecond per member of its channel.
// Needs descriptors: run under `ulimit -n 30000` (the relay inherits it).
// Usage: node relay-shares-bench.mjs <zephlink_tests> [members, e.g. 1000,10000] [per channel, 10]
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { get } from "node:http";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { residentMB, startRelay } from "./relay-child.mjs";

const require = createRequire(new URL("../../tests/web/package.json", import.meta.url));
const { WebSocket } = require("ws");

const SIZES = (process.argv[3] || "1000,10000").split(",").map(Number);
const PER_CHANNEL = Number(process.argv[4] || 10);
const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(q * values.length))];
const meta = (data) => { try { return JSON.parse(data.toString()).__zephlink || {}; } catch { return {}; } };
// Fifty members an address, under the relay's 64 connections per address.
const address = (n) => { const k = Math.floor(n / 50); return `127.0.${10 + Math.floor(k / 250)}.${1 + (k % 250)}`; };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A member of channel from localAddress; next(match) resolves with the first later message matching.
function member(port, channel, localAddress, properties = {}) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/channel/`, { localAddress, maxPayload: 64 * 1024 * 1024 });
    const waiters = [];
    socket.next = (match, ms = 120000) => new Promise((done) => {
      const timer = setTimeout(() => done(null), ms);
      waiters.push({ match, done: (m) => { clearTimeout(timer); done(m); } });
    });
    const timer = setTimeout(() => reject(new Error("no handshake")), 120000);
    socket.on("message", (data) => {
      const m = meta(data);
      if (m.type === "connectionId" && !socket.id) { clearTimeout(timer); socket.id = m.connectionId; resolve(socket); }
      const at = waiters.findIndex((w) => w.match(m, data));
      if (at >= 0) waiters.splice(at, 1)[0].done(m);
    });
    socket.on("open", () => socket.send(JSON.stringify({ __zephlink: { type: "connectionId", channel, properties } })));
    socket.on("error", reject);
    socket.on("unexpected-response", () => reject(new Error("refused")));
  });
}
const ask = (s, fields, match) => { s.send(JSON.stringify({ __zephlink: { type: "request", ...fields } })); return s.next(match); };
const roundTrip = (s) => { s.send(JSON.stringify({ __zephlink: { type: "ping", timestamp: 1 } })); return s.next((m) => m.type === "pong", 600000); };

function httpGet(port, path, localAddress) {
  return new Promise((resolve) => {
    const request = get({ host: "127.0.0.1", port, path, localAddress, agent: false, timeout: 60000 }, (response) => {
      let body = "";
      response.on("data", (chunk) => { body += chunk; });
      response.on("end", () => resolve(body));
    });
    request.on("timeout", () => { request.destroy(); resolve(""); });
    request.on("error", () => resolve(""));
  });
}

// Round trips between two honest members and the relay's peak memory, sampled while work runs.
async function during(label, port, pid, work) {
  const a = await member(port, "honest", "127.0.200.1");
  const b = await member(port, "honest", "127.0.200.2");
  const trips = [];
  let peak = residentMB(pid);
  let running = true;
  const probe = (async () => {
    for (let i = 0; running; ++i) {
      const start = process.hrtime.bigint();
      const arrived = b.next((m, data) => data.toString().includes(`"trip-${i}"`), 60000);
      a.send(JSON.stringify({ text: `trip-${i}` }));
      await arrived;
      trips.push(Number(process.hrtime.bigint() - start) / 1e6);
      peak = Math.max(peak, residentMB(pid));
      await sleep(50);
    }
  })();
  const start = Date.now();
  const note = await work();
  running = false;
  await probe;
  a.terminate();
  b.terminate();
  console.log(`${label.padEnd(9)} ${((Date.now() - start) / 1000).toFixed(1)} s, peak resident ${peak.toFixed(0)} MB, ` +
              `round trip median ${quantile(trips, 0.5).toFixed(1)} ms, max ${Math.max(...trips).toFixed(1)} ms; ${note}`);
}

const dataUrl = (n) => "data:text/plain;base64," + "Q".repeat(Math.floor(n / 4) * 4);
const doubling = "value('aaaa')" + ".replace('a','aa')".repeat(20);

const attacks = {
  async uploads(port) {
    const s = await member(port, "up", "127.0.1.1");
    const chunk = dataUrl(900 * 1024);
    let refusal = null;
    const refused = s.next((m) => m.type === "error" && /hold more than/.test(JSON.stringify(m)), 600000).then((m) => { refusal = m; });
    for (let u = 0; u < 16 && !refusal; ++u) {
      for (let i = 1; i <= 20; ++i) s.send(JSON.stringify({ __zephlink: { type: "request", request: "blob", context: "hogs", name: `hog${u}`, i, of: 1000, data: chunk } }));
      await roundTrip(s);
    }
    const other = await member(port, "up", "127.0.1.2");
    const answer = await ask(other, { request: "blob", context: "other", name: "o.txt", i: 1, of: 1, data: dataUrl(100) }, (m) => m.name === "o.txt");
    void refused;
    s.terminate(); other.terminate();
    return `another address's upload: ${answer && answer.type}`;
  },
  async folders(port) {
    const s = await member(port, "ctx", "127.0.2.1");
    let stored = 0;
    for (let i = 0; i < 1100; ++i) {
      const m = await ask(s, { request: "blob", context: `ctx${i}`, name: "x.txt", i: 1, of: 1, data: dataUrl(8) }, (m) => m.name === "x.txt");
      if (m && m.type === "blob") ++stored;
    }
    const n = await member(port, "fresh", "127.0.2.2");
    const answer = await ask(n, { request: "blob", channel: "fresh", name: "n.txt", i: 1, of: 1, data: dataUrl(8) }, (m) => m.name === "n.txt");
    s.terminate(); n.terminate();
    return `${stored} of 1100 contexts stored; a new channel's blob: ${answer && answer.type}`;
  },
  async props(port) {
    const value = "v".repeat(60 * 1024);
    let stored = 0, refused = 0;
    const sockets = [];
    for (let c = 0; c < 20; ++c) {
      const s = await member(port, `store${c}`, "127.0.3.1");
      sockets.push(s);
      for (let k = 0; k < 15; ++k) {
        const m = await ask(s, { request: "setChannelProperty", key: `k${k}`, value }, (m) => m.type === "response");
        if (m && m.error) ++refused; else ++stored;
      }
    }
    for (const s of sockets) s.terminate();
    return `${stored} stored, ${refused} refused`;
  },
  async crowd(port) {
    const properties = {};
    for (let i = 0; i < 4; ++i) properties[`k${i}`] = "p".repeat(60 * 1024);
    properties.k4 = "p".repeat(12 * 1024);
    const sockets = [];
    for (let i = 0; i < 130; ++i) sockets.push(await member(port, "crowd", `127.0.4.${1 + Math.floor(i / 32)}`, properties));
    const start = Date.now();
    const newcomer = await member(port, "crowd", "127.0.4.100");
    let statuses = 0;
    await new Promise((done) => {
      newcomer.on("message", (data) => { if (meta(data).type === "ConnectionStatus" && ++statuses === 130) done(); });
      setTimeout(done, 60000);
    });
    const ms = Date.now() - start;
    newcomer.terminate();
    for (const s of sockets) s.terminate();
    return `newcomer had ${statuses} of 130 statuses in ${ms} ms`;
  },
  async handshake(port) {
    const s = await member(port, "hs0", "127.0.5.1");
    let refused = 0;
    for (let i = 1; i < 200; ++i) {
      s.send(JSON.stringify({ __zephlink: { type: "connectionId", channel: `hs${i}`, connectionId: s.id } }));
      const m = await s.next((m) => m.type === "connectionId" || m.type === "error");
      if (m && m.type === "error") ++refused;
    }
    s.terminate();
    return `${refused} of 199 refused`;
  },
  async paths(port) {
    const s = await member(port, "paths", "127.0.6.1");
    const setting = {};
    for (let i = 0; i < 2200; ++i) setting[`p${i}`] = doubling;
    const start = Date.now();
    s.send(JSON.stringify({ __zephlink: { channel: "paths", setChannelProperty: setting } }));
    await roundTrip(s);
    s.terminate();
    return `handled in ${Date.now() - start} ms`;
  },
  async channels(port) {
    let made = 0;
    await Promise.all(Array.from({ length: 16 }, async (_, a) => {
      for (let i = 0; i < 300; ++i) {
        const body = await httpGet(port, `/api/channel/m${a}x${i}/`, `127.0.7.${a + 1}`);
        if (!body || body.includes('"error"')) break;
        ++made;
      }
    }));
    const late = await member(port, "latecomer", "127.0.7.100").then((s) => { s.terminate(); return "joined"; }, () => "refused");
    return `${made} made; a newcomer ${late}`;
  },
};

async function scale(program, count) {
  const folder = mkdtempSync(join(tmpdir(), "relay-shares-"));
  const { child, port } = await startRelay(program, folder);
  const joinAll = async () => {
    const start = Date.now();
    const sockets = [];
    for (let i = 0; i < count; i += 200)
      sockets.push(...await Promise.all(Array.from({ length: Math.min(200, count - i) }, (_, k) => member(port, `big${Math.floor((i + k) / PER_CHANNEL)}`, address(i + k)))));
    return { sockets, ms: Date.now() - start };
  };
  const members = async () => { const page = await httpGet(port, "/api/channels/stats/"); return page ? JSON.parse(page).members : -1; };
  try {
    const first = await joinAll();
    const leaveStart = Date.now();
    for (const s of first.sockets) s.terminate();
    while ((await members()) > 0) await sleep(20);
    const leaveMs = Date.now() - leaveStart;
    const second = await joinAll();
    const exitStart = Date.now();
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.stdin.end();
    await Promise.race([exited, sleep(120000)]);
    const exitMs = Date.now() - exitStart;
    for (const s of second.sockets) s.terminate();
    console.log(`${String(count).padStart(6)} members, ${PER_CHANNEL} a channel: join ${first.ms} ms, leave ${leaveMs} ms, exit ${exitMs} ms`);
  } finally {
    child.kill("SIGKILL");
    rmSync(folder, { recursive: true, force: true });
  }
}

const folder = mkdtempSync(join(tmpdir(), "relay-shares-"));
const { child, port } = await startRelay(process.argv[2], folder);
try {
  console.log(`idle      resident ${residentMB(child.pid).toFixed(0)} MB`);
  for (const [name, attack] of Object.entries(attacks)) await during(name, port, child.pid, () => attack(port));
} finally {
  child.stdin.end();
  await new Promise((resolve) => { child.once("exit", resolve); setTimeout(() => { child.kill("SIGKILL"); resolve(); }, 30000); });
  rmSync(folder, { recursive: true, force: true });
}
for (const count of SIZES) await scale(process.argv[2], count);
