// What hostile and idle clients cost the web server (see README.md):
//  - resident memory before and after 20,000 handshakes with an 8 KB Sec-WebSocket-Key;
//  - the time GET /api/ from 127.0.0.2 takes while 400 idle sockets from 127.0.0.1 are open;
//  - the server's wake-ups (context switches of all its threads) per connected client and second,
//    with 50 idle websocket clients over 10 s, and the time it then takes to stop.
// Usage: node hostile-bench.mjs <path of bench_web>
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { readFileSync, readdirSync } from "node:fs";
import { connect } from "node:net";
import { createRequire } from "node:module";

const require = createRequire(new URL("../../tests/web/package.json", import.meta.url));
const { WebSocket } = require("ws");

const child = spawn(process.argv[2], [], { stdio: ["pipe", "pipe", "ignore"] });
const lines = createInterface({ input: child.stdout });
const port = await new Promise((resolve) => lines.on("line", (l) => /^PORT (\d+)$/.test(l) && resolve(Number(l.slice(5)))));
const stopped = new Promise((resolve) => lines.on("line", (l) => l.startsWith("STOPPED ") && resolve(l.slice(8))));

const status = (pid) => readFileSync(`/proc/${pid}/status`, "utf8");
const residentMiB = () => Number(/VmRSS:\s+(\d+) kB/.exec(status(child.pid))[1]) / 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One request on its own connection; resolves with what came back when the server closes.
function exchange(request, localAddress = "127.0.0.1") {
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port, localAddress }, () => socket.write(request));
    let data = "";
    socket.on("data", (d) => (data += d));
    socket.on("close", () => resolve(data));
    socket.on("error", () => {});
    socket.setTimeout(10000, () => socket.destroy());
  });
}

// 1. Long keys.
const longKey = "GET /events/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + "A".repeat(8192) + "\r\n\r\n";
for (let i = 0; i < 500; i++) await exchange(longKey);  // warm-up: allocator and thread stacks settle
const before = residentMiB();
const TOTAL = 20000, PARALLEL = 16;
let sent = 0;
await Promise.all(Array.from({ length: PARALLEL }, async () => {
  while (sent < TOTAL) {
    sent++;
    await exchange(longKey);
  }
}));
await sleep(500);
const after = residentMiB();
console.log(`resident memory around ${TOTAL} handshakes with an 8 KB key: ${before.toFixed(1)} -> ` +
            `${after.toFixed(1)} MiB (growth ${(after - before).toFixed(2)} MiB)`);

// 2. Idle sockets from one address.
const idle = [];
for (let i = 0; i < 400; i++) {
  const s = connect({ host: "127.0.0.1", port, localAddress: "127.0.0.1" });
  s.on("error", () => {});
  idle.push(s);
}
await sleep(300);
const times = [];
for (let i = 0; i < 5; i++) {
  const start = process.hrtime.bigint();
  const reply = await exchange("GET /api/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "127.0.0.2");
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
  if (!reply.startsWith("HTTP/1.1 200")) console.log("unexpected answer: " + reply.slice(0, 40));
}
console.log(`GET /api/ from 127.0.0.2 with 400 idle sockets from 127.0.0.1 open: ` +
            times.map((t) => t.toFixed(1)).join(", ") + " ms");
for (const s of idle) s.destroy();
await sleep(500);

// 3. Idle websocket clients.
function switches() {
  let total = 0;
  for (const task of readdirSync(`/proc/${child.pid}/task`)) {
    try {
      const text = readFileSync(`/proc/${child.pid}/task/${task}/status`, "utf8");
      total += Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(text)[1]);
      total += Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(text)[1]);
    } catch {}
  }
  return total;
}
const CLIENTS = 50, SECONDS = 10;
const clients = [];
for (let i = 0; i < CLIENTS; i++) {
  clients.push(await new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/events/`, { localAddress: `127.0.0.${10 + i}` });
    ws.once("open", () => resolve(ws));
    ws.once("error", reject);
  }));
}
await sleep(1000);
const idleBefore = switches();
await sleep(SECONDS * 1000);
const woken = switches() - idleBefore;
console.log(`wake-ups of the server with ${CLIENTS} idle websocket clients over ${SECONDS} s: ${woken} ` +
            `(${(woken / CLIENTS / SECONDS).toFixed(3)} per client and second)`);

child.stdin.end();
console.log(`stop with ${CLIENTS} clients connected took ${await stopped}`);
for (const c of clients) c.terminate();
