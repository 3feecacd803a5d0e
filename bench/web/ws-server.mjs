// The reference: a Node.js `ws` server that broadcasts the same state text to every client when any
// client sends a message; with --forward it sends the message itself to every other client instead,
// as a relay does. Prints "PORT <n>"; ends when standard input closes.
import { createRequire } from "node:module";

const require = createRequire(new URL("../../tests/web/package.json", import.meta.url));
const { WebSocketServer } = require("ws");

const state = {
  artist: "The Benchmark Ensemble", title: "Broadcast Number Two Hundred", playerState: 1, duration: 245,
  position: 118, volume: 64, repeat: false, shuffle: true, lastStateFetch: 1700000000000,
  timeProgress: "01:58 / 04:05", fadeDirection: 0, player: "mpd", host: "benchhost",
};

const server = new WebSocketServer({ host: "127.0.0.1", port: 0, perMessageDeflate: false });
const forward = process.argv.includes("--forward");
server.on("connection", (socket) => {
  socket.on("message", (data, binary) => {
    if (forward) {
      for (const client of server.clients) if (client !== socket) client.send(data, { binary });
      return;
    }
    const text = JSON.stringify(state);
    for (const client of server.clients) client.send(text);
  });
});
server.on("listening", () => console.log("PORT " + server.address().port));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
