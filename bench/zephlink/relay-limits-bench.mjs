// The relay server (RelayProcessMain.Serve of zephlink_tests, in a child process) after the attacks of
// a hostile member, one after the other, each waited for by an answer on the same connection:
//   uploads  16 connections start 16 two-chunk uploads of 3 bytes each, then leave;
//   props    one member sets 40 channel properties of 900 kB each;
//   subs     one member subscribes to 3,000 channels, then GET /api/channels/ (first page);
//   http     one keep-alive HTTP connection asks for 5,000 new channels with GET /api/channel/cN/;
//   folders  2,000 blobInfo requests and 2,000 one-chunk uploads, each naming a new context.
// After each: the relay's resident memory, and the time a newcomer's handshake (median of 10) and
// GET /api/channels/stats/ (median of 20) take. Usage: node relay-limits-bench.mjs <zephlink_tests>
import { readdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { Agent, get } from "node:http";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { residentMB, startRelay, stopRelay } from "./relay-child.mjs";

const require = createRequire(new URL("../../tests/web/package.json", import.meta.url));
const { WebSocket } = require("ws");


const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(q * values.length))];
const meta = (data) => JSON.parse(data.toString()).__zephlink || {};

// A connected member of channel; ask(request, extra) resolves with the first answer naming it.
function member(port, channel) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/channel/`, { maxPayload: 64 * 1024 * 1024 });
    const waiting = new Map();
    let seq = 0;
    const timer = setTimeout(() => reject(new Error("no handshake")), 20000);
    socket.ask = (fields) => new Promise((done) => {
      const msgId = `b${++seq}`;
      waiting.set(msgId, done);
      socket.send(JSON.stringify({ __zephlink: { type: "request", channel, msgId, ...fields } }));
    });
    socket.on("message", (data) => {
      const m = meta(data);
      if (m.type === "connectionId") { clearTimeout(timer); resolve(socket); }
      const done = waiting.get(m.ref);
      if (done) { waiting.delete(m.ref); done(m); }
    });
    socket.on("open", () => socket.send(JSON.stringify({ __zephlink: { type: "connectionId", channel } })));
    socket.on("error", reject);
  });
}

async function timedHandshake(port) {
  const start = process.hrtime.bigint();
  const socket = await member(port, "lobby");
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  socket.terminate();
  return ms;
}

function httpGet(port, path, agent) {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    const request = get({ host: "127.0.0.1", port, path, agent, timeout: 60000 }, (response) => {
      let bytes = 0;
      response.on("data", (chunk) => { bytes += chunk.length; });
      response.on("end", () => resolve({ ms: Number(process.hrtime.bigint() - start) / 1e6, bytes, status: response.statusCode }));
    });
    request.on("timeout", () => { request.destroy(); resolve({ ms: 60000, bytes: 0, status: 0 }); });
    request.on("error", () => resolve({ ms: Number(process.hrtime.bigint() - start) / 1e6, bytes: 0, status: 0 }));
  });
}

async function report(label, port, pid) {
  const shakes = [];
  for (let i = 0; i < 10; ++i) shakes.push(await timedHandshake(port));
  const stats = [];
  for (let i = 0; i < 20; ++i) stats.push((await httpGet(port, "/api/channels/stats/")).ms);
  console.log(`${label.padEnd(8)} resident ${residentMB(pid).toFixed(1)} MB, handshake median ${quantile(shakes, 0.5).toFixed(2)} ms ` +
              `(max ${Math.max(...shakes).toFixed(2)}), stats median ${quantile(stats, 0.5).toFixed(2)} ms`);
}

const attacks = {
  async uploads(port) {
    const sockets = [];
    let refused = 0;
    for (let c = 0; c < 16; ++c) {
      const s = await member(port, "lobby");
      sockets.push(s);
      const answers = [];
      for (let u = 0; u < 16; ++u) answers.push(s.ask({ request: "blob", context: "up", name: `c${c}u${u}`, i: 1, of: 2, data: "abc" }));
      // A first chunk is answered only when refused; the properties request after them shows all were handled.
      await s.ask({ request: "getChannelProperties" });
      refused += answers.length - (await Promise.race([Promise.all(answers).then(() => 0), Promise.resolve(answers.length)]));
    }
    for (const s of sockets) s.terminate();
    const late = await member(port, "lobby");
    const answer = await late.ask({ request: "blob", context: "up", name: "after.txt", i: 1, of: 1, data: "data:text/plain;base64,eA==" });
    console.log(`         an upload after they left: ${answer.type}${answer.exists === undefined ? "" : " exists " + answer.exists}`);
    late.terminate();
  },
  async props(port) {
    const s = await member(port, "lobby");
    const value = "v".repeat(900 * 1000);
    let refused = 0;
    for (let i = 0; i < 40; ++i) if ((await s.ask({ request: "setChannelProperty", key: `p${i}`, value })).error) ++refused;
    console.log(`         ${refused} of 40 refused`);
    s.terminate();
  },
  async subs(port) {
    const s = await member(port, "lobby");
    let refused = 0;
    for (let i = 0; i < 3000; ++i) if ((await s.ask({ request: "subscribe", channel: `s${i}` })).type === "error") ++refused;
    const page = await httpGet(port, "/api/channels/");
    console.log(`         ${refused} of 3000 refused; GET /api/channels/ ${page.bytes} bytes in ${page.ms.toFixed(1)} ms`);
    s.terminate();
  },
  async http(port) {
    const agent = new Agent({ keepAlive: true, maxSockets: 1 });
    const start = process.hrtime.bigint();
    let refused = 0;
    for (let i = 0; i < 5000; ++i) if ((await httpGet(port, `/api/channel/c${i}/`, agent)).bytes < 60) ++refused;
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(`         5000 requests in ${seconds.toFixed(1)} s, ${refused} refused`);
    agent.destroy();
  },
  async folders(port, folder) {
    const s = await member(port, "lobby");
    for (let i = 0; i < 2000; ++i) await s.ask({ request: "blobInfo", context: `info${i}`, name: "x.txt" });
    let refused = 0;
    for (let i = 0; i < 2000; ++i)
      if ((await s.ask({ request: "blob", context: `ctx${i}`, name: "x.txt", i: 1, of: 1, data: "data:text/plain;base64,eA==" })).type === "error") ++refused;
    console.log(`         ${refused} of 2000 uploads refused; ${readdirSync(join(folder, "blob")).length} folders under ./blob/`);
    s.terminate();
  },
};

const folder = mkdtempSync(join(tmpdir(), "relay-limits-"));
const { child, port } = await startRelay(process.argv[2], folder);
try {
  await report("idle", port, child.pid);
  for (const [name, attack] of Object.entries(attacks)) {
    await attack(port, folder);
    await report(name, port, child.pid);
  }
} finally {
  await stopRelay(child);
  rmSync(folder, { recursive: true, force: true });
}
