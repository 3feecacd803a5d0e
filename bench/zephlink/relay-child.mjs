// The relay of zephlink_tests (RelayProcessMain.Serve) started in a child process in folder, and its
// resident memory.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

export function startRelay(program, folder) {
  const child = spawn(resolve(program), ["--gtest_filter=RelayProcessMain.Serve"], {
    cwd: folder, stdio: ["pipe", "pipe", "ignore"],
    env: { ...process.env, ZEPHLINK_RELAY_SERVE: "0", QT_QPA_PLATFORM: "offscreen" },
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("relay did not start")), 20000);
    createInterface({ input: child.stdout }).on("line", (line) => {
      const m = /^RELAY-PORT (\d+)/.exec(line);
      if (m) { clearTimeout(timer); resolve({ child, port: Number(m[1]) }); }
    });
  });
}

export function residentMB(pid) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
  return Number(line.split(/\s+/)[1]) / 1024;
}

// Ends the relay: closing its input stops it; it is killed when it has not gone within 5 s.
export function stopRelay(child) {
  child.stdin.end();
  return new Promise((resolve) => { child.once("exit", resolve); setTimeout(() => { child.kill("SIGKILL"); resolve(); }, 5000); });
}
