// What a hostile peer costs the relay server, measured against the relay of zephlink_tests
// (RelayProcessMain.Serve) in a child process:
// 1. resident memory after 300 first upload chunks whose names are 1 MB each (empty data), spread
//    over enough connections to pass the per-sender cap, and after 300 with names of 255 bytes (the
//    longest kept);
// 2. the time GET /api/channels/stats/ takes from 127.0.0.1 while 127.0.0.2 holds 400 idle sockets.
// The 1 MB round runs twice: growth in the second round is the allocator keeping freed parse buffers in
// per-thread arenas; with MALLOC_ARENA_MAX=1 in the environment the second round adds almost nothing.
// Usage: node relay-exposure-bench.mjs <path of zephlink_tests>
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { connect } from "node:net";
import { get } from "node:http";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { residentMB, startRelay, stopRelay } from "./relay-child.mjs";

const require = createRequire(new URL("../../tests/web/package.json", import.meta.url));
const { WebSocket } = require("ws");

const UPLOADS = 300;
const PER_CONNECTION = 15;
const IDLE_SOCKETS = 400;
const STATS_REQUESTS = 50;



function member(port, channel) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/channel/`);
    const timer = setTimeout(() => reject(new Error("no handshake")), 10000);
    socket.on("message", (data) => {
      const m = JSON.parse(data.toString()).__zephlink || {};
      if (m.type === "connectionId") { clearTimeout(timer); resolve(socket); }
    });
    socket.on("open", () => socket.send(JSON.stringify({ __zephlink: { type: "connectionId", channel } })));
    socket.on("error", reject);
  });
}

async function pendingUploads(port, nameBytes) {
  const sockets = [];
  for (let sent = 0; sent < UPLOADS; ) {
    const socket = await member(port, "bench");
    sockets.push(socket);
    for (let i = 0; i < PER_CONNECTION && sent < UPLOADS; ++i, ++sent) {
      const name = String(sent).padStart(6, "0") + "x".repeat(nameBytes - 6);
      socket.send(JSON.stringify({ __zephlink: { type: "request", request: "blob", context: "bench", name, i: 1, of: 2, data: "" } }));
    }
  }
  // A request answered on each connection means every chunk before it was handled.
  await Promise.all(sockets.map((s) => new Promise((resolve) => {
    setTimeout(resolve, 30000);
    s.on("close", resolve);
    s.on("message", (data) => { if ((JSON.parse(data.toString()).__zephlink || {}).response === "getChannelProperties") resolve(); });
    s.send(JSON.stringify({ __zephlink: { type: "request", request: "getChannelProperties" } }));
  })));
  return sockets;
}

function idleSocket(port) {
  return new Promise((resolve) => {
    const s = connect({ host: "127.0.0.1", port, localAddress: "127.0.0.2" });
    s.on("connect", () => resolve(s));
    s.on("error", () => resolve(s));
  });
}

function timedStats(port) {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    const request = get({ host: "127.0.0.1", port, path: "/api/channels/stats/", timeout: 20000 }, (response) => {
      response.resume();
      response.on("end", () => resolve({ ms: Number(process.hrtime.bigint() - start) / 1e6, status: response.statusCode }));
    });
    request.on("timeout", () => { request.destroy(); resolve({ ms: 20000, status: 0 }); });
    request.on("error", () => resolve({ ms: Number(process.hrtime.bigint() - start) / 1e6, status: 0 }));
  });
}

const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(q * values.length))];

const folder = mkdtempSync(join(tmpdir(), "relay-bench-"));
const { child, port } = await startRelay(process.argv[2], folder);
try {
  const idleMB = residentMB(child.pid);
  for (const nameBytes of [1000 * 1000, 1000 * 1000, 255]) {
    const before = residentMB(child.pid);
    const sockets = await pendingUploads(port, nameBytes);
    console.log(`${UPLOADS} first chunks, names of ${nameBytes} bytes: resident ${residentMB(child.pid).toFixed(1)} MB ` +
                `(before ${before.toFixed(1)} MB, idle relay ${idleMB.toFixed(1)} MB)`);
    for (const s of sockets) s.terminate();
  }

  const idle = [];
  for (let i = 0; i < IDLE_SOCKETS; ++i) idle.push(await idleSocket(port));
  const held = idle.filter((s) => !s.destroyed && s.readyState === "open").length;
  const times = [];
  let failed = 0;
  for (let i = 0; i < STATS_REQUESTS; ++i) {
    const { ms, status } = await timedStats(port);
    times.push(ms);
    if (status !== 200) ++failed;
  }
  const stillOpen = idle.filter((s) => !s.destroyed).length;
  console.log(`GET /api/channels/stats/ with ${IDLE_SOCKETS} idle sockets from 127.0.0.2 (${held} open at first, ` +
              `${stillOpen} still open after): median ${quantile(times, 0.5).toFixed(2)} ms, ` +
              `max ${Math.max(...times).toFixed(2)} ms, ${failed} of ${STATS_REQUESTS} failed`);
  for (const s of idle) s.destroy();
} finally {
  await stopRelay(child);
  rmSync(folder, { recursive: true, force: true });
}
