// Broadcast of one state message to 200 connected clients: the time from the trigger until the last
// client has the message, for this program's web server and for a Node.js `ws` server, in the same
// run with the same clients, rounds taken in turn. Then GET /api/ under wrk with 16 connections, and
// the server's resident memory with the 200 clients connected.
// Usage: node broadcast-bench.mjs <path of bench_web> [rounds]
import { spawn, spawnSync } from "node:child_process";
import { createInterface } from "node:readline";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(new URL("../../tests/web/package.json", import.meta.url));
const { WebSocket } = require("ws");

const CLIENTS = 200;
const ROUNDS = Number(process.argv[3] || 500);
const WARMUP = 30;

function startServer(command, args) {
  const child = spawn(command, args, { stdio: ["pipe", "pipe", "ignore"] });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const m = /^PORT (\d+)$/.exec(line);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on("exit", (code) => reject(new Error(command + " exited with " + code)));
  });
}

// Each client from an address of its own, as phones on a network are: the server holds one address
// to a share of its threads.
let opened = 0;
function open(port) {
  const localAddress = `127.0.${1 + Math.floor(opened / 250)}.${2 + (opened % 250)}`;
  opened++;
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/events/`, { perMessageDeflate: false, localAddress });
    socket.once("open", () => resolve(socket));
    socket.once("error", reject);
  });
}

async function connectAll(name, port) {
  opened = 0;
  const target = { name, port, remaining: 0, finish: null, times: [] };
  target.clients = [];
  for (let i = 0; i < CLIENTS; i++) {
    const socket = await open(port);
    socket.on("message", () => {
      if (target.remaining > 0 && --target.remaining === 0) target.finish(process.hrtime.bigint());
    });
    target.clients.push(socket);
  }
  target.control = await open(port);
  // Let welcome messages drain before the rounds start.
  await new Promise((r) => setTimeout(r, 300));
  return target;
}

function round(target) {
  return new Promise((resolve) => {
    target.remaining = CLIENTS;
    const start = process.hrtime.bigint();
    target.finish = (end) => resolve(Number(end - start) / 1000);
    target.control.send('{"cmd":"next"}');
  });
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function residentKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : NaN;
}

const ours = await startServer(process.argv[2], []);
const reference = await startServer(process.execPath, [new URL("./ws-server.mjs", import.meta.url).pathname]);
const targets = [await connectAll("brelvox", ours.port), await connectAll("node ws", reference.port)];

for (let i = 0; i < WARMUP + ROUNDS; i++) {
  for (const t of targets) {
    const us = await round(t);
    if (i >= WARMUP) t.times.push(us);
  }
}

console.log(`broadcast of one state message to ${CLIENTS} clients, ${ROUNDS} rounds each, until the last client has it:`);
const medians = {};
for (const t of targets) {
  const sorted = [...t.times].sort((a, b) => a - b);
  medians[t.name] = percentile(sorted, 50);
  console.log(`  ${t.name.padEnd(20)} median ${percentile(sorted, 50).toFixed(0).padStart(6)} us   ` +
              `p99 ${percentile(sorted, 99).toFixed(0).padStart(6)} us`);
}
const [a, b] = targets.map((t) => medians[t.name]);
console.log(`  ratio of medians (brelvox / ws): ${(a / b).toFixed(2)}`);
console.log(`resident memory of the server with ${CLIENTS + 1} clients connected: ` +
            `${(residentKiB(ours.child.pid) / 1024).toFixed(1)} MiB`);

const wrk = spawnSync("wrk", ["-t4", "-c16", "-d10s", "--latency", `http://127.0.0.1:${ours.port}/api/`],
                      { encoding: "utf8" });
if (wrk.status === 0) {
  const rps = /Requests\/sec:\s+([\d.]+)/.exec(wrk.stdout)?.[1];
  const p99 = /\s99%\s+([\d.]+\w+)/.exec(wrk.stdout)?.[1];
  console.log(`GET /api/ under wrk, 16 connections, 10 s: ${rps} requests/s, p99 latency ${p99}`);
} else {
  console.log("wrk failed: " + (wrk.error?.message || wrk.stderr));
}

for (const t of targets) {
  for (const c of [...t.clients, t.control]) c.terminate();
}
for (const s of [ours, reference]) s.child.stdin.end();
