// The relay at scale, against the relay of zephlink_tests (RelayProcessMain.Serve) in a child process:
// 1. resident memory per connection with IDLE members joined (spread over 100 channels), from enough
//    loopback addresses to stay under the per-address limit;
// 2. a broadcast to MEMBERS members of one channel: the time from sending until the last member has
//    it, median and p99, and the same against a Node.js `ws` server that forwards every message to
//    all other clients, in the same run with the same kind of clients, rounds taken in turn.
// Needs descriptors for both ends: run under `ulimit -n 30000` (the relay inherits it).
// Usage: node relay-scale-bench.mjs <path of zephlink_tests> [idle members] [broadcast members] [rounds]
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { readFileSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { tmpdir } from "node:os";

const require = createRequire(new URL("../../tests/web/package.json", import.meta.url));
const { WebSocket } = require("ws");

const IDLE = Number(process.argv[3] || 10000);
const MEMBERS = Number(process.argv[4] || 1000);
const ROUNDS = Number(process.argv[5] || 200);
const WARMUP = 20;
const PER_ADDRESS = 50;

function started(child, pattern) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("server did not start")), 20000);
    createInterface({ input: child.stdout }).on("line", (line) => {
      const m = pattern.exec(line);
      if (m) { clearTimeout(timer); resolve({ child, port: Number(m[1]) }); }
    });
  });
}

const startRelay = (folder) => started(spawn(resolve(process.argv[2]), ["--gtest_filter=RelayProcessMain.Serve"], {
  cwd: folder, stdio: ["pipe", "pipe", "ignore"],
  env: { ...process.env, ZEPHLINK_RELAY_SERVE: "0", QT_QPA_PLATFORM: "offscreen" },
}), /^RELAY-PORT (\d+)/);
const startReference = () => started(spawn(process.execPath,
  [new URL("../web/ws-server.mjs", import.meta.url).pathname, "--forward"], { stdio: ["pipe", "pipe", "ignore"] }),
  /^PORT (\d+)/);

function status(pid, field) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith(field + ":"));
  return Number(line.split(/\s+/)[1]);
}

let opened = 0;
const nextAddress = () => { const n = opened++; return `127.1.${Math.floor(n / PER_ADDRESS / 250)}.${1 + (Math.floor(n / PER_ADDRESS) % 250)}`; };

// A member on channel (the relay's handshake), or a plain client of the reference (channel null);
// null when it is refused or not answered in time.
function member(port, channel, onMessage) {
  return new Promise((resolve) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/channel/`, { perMessageDeflate: false, localAddress: nextAddress() });
    const timer = setTimeout(() => { socket.terminate(); resolve(null); }, 60000);
    const ready = () => { clearTimeout(timer); socket.on("message", onMessage); resolve(socket); };
    socket.once("error", () => { clearTimeout(timer); resolve(null); });
    socket.once("open", () => {
      if (channel === null) return ready();
      socket.once("message", () => ready());  // the handshake's answer
      socket.send(JSON.stringify({ __zephlink: { type: "connectionId", channel } }));
    });
  });
}

// In small batches: a join is announced to every member of its channel, so joins cost the relay
// more the fuller the channel is.
async function members(port, count, channel, onMessage, batch = 10) {
  const sockets = [];
  for (let i = 0; i < count; i += batch) {
    const got = await Promise.all(Array.from({ length: Math.min(batch, count - i) },
                                             (_, k) => member(port, channel === null ? null : channel(i + k), onMessage)));
    sockets.push(...got.filter(Boolean));
    if (got.every((s) => !s)) break;  // the server takes no more
  }
  return sockets;
}

const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(q * values.length))];

async function broadcastTarget(name, port, relay) {
  const target = { name, remaining: 0, finish: null, times: [] };
  const onMessage = () => { if (target.remaining > 0 && --target.remaining === 0) target.finish(process.hrtime.bigint()); };
  // The sender first: a server that takes only so many connections still gets a broadcast going.
  target.sender = await member(port, relay ? "bench" : null, () => {});
  target.members = await members(port, MEMBERS, relay ? () => "bench" : null, onMessage);
  return target;
}

function round(target) {
  return new Promise((resolve) => {
    target.remaining = target.members.length;
    const start = process.hrtime.bigint();
    target.finish = (end) => resolve(Number(end - start) / 1000);
    target.sender.send(JSON.stringify({ text: "state", n: Math.random() }));
  });
}

const folder = mkdtempSync(join(tmpdir(), "relay-scale-"));
const relay = await startRelay(folder);
const reference = await startReference();
try {
  const before = status(relay.child.pid, "VmRSS");
  const idle = await members(relay.port, IDLE, (i) => "idle" + (i % 100), () => {}, 50);
  await new Promise((r) => setTimeout(r, 2000));
  const after = status(relay.child.pid, "VmRSS");
  console.log(`${idle.length} of ${IDLE} idle members joined: resident ${(after / 1024).toFixed(1)} MiB ` +
              `(${(before / 1024).toFixed(1)} MiB before), ${((after - before) / Math.max(idle.length, 1)).toFixed(1)} KiB ` +
              `per connection; ${status(relay.child.pid, "Threads")} threads`);
  for (const s of idle) s.terminate();
  await new Promise((r) => setTimeout(r, 5000));

  const targets = [await broadcastTarget("relay", relay.port, true), await broadcastTarget("node ws", reference.port, false)];
  if (targets.some((t) => !t.sender || t.members.length === 0)) throw new Error("a server took no broadcast members");
  for (let i = 0; i < WARMUP + ROUNDS; i++)
    for (const t of targets) {
      const us = await round(t);
      if (i >= WARMUP) t.times.push(us);
    }
  console.log(`broadcast to the members of one channel, ${ROUNDS} rounds each, until the last member has it:`);
  for (const t of targets)
    console.log(`  ${t.name.padEnd(8)} ${String(t.members.length).padStart(5)} members   median ` +
                `${quantile(t.times, 0.5).toFixed(0).padStart(7)} us   p99 ${quantile(t.times, 0.99).toFixed(0).padStart(7)} us`);
  console.log(`  ratio of p99 (relay / ws): ${(quantile(targets[0].times, 0.99) / quantile(targets[1].times, 0.99)).toFixed(2)}`);
  for (const t of targets) for (const s of [...t.members, t.sender]) s.terminate();
} finally {
  reference.child.stdin.end();
  relay.child.stdin.end();
  await new Promise((resolve) => { relay.child.once("exit", resolve); setTimeout(() => { relay.child.kill("SIGKILL"); resolve(); }, 5000); });
  rmSync(folder, { recursive: true, force: true });
}
