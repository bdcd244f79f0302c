// A TCP proxy on loopback that holds every piece of data back a fixed time in each direction, so that
// clients on this machine see the round trip of a long link:
//
//   node bench/support/delay_proxy.mjs --target-port PORT [--delay-ms 25]
//
// Once listening it prints one JSON line: {"port":PORT,"pid":PID}. Pieces keep their order (timers of
// the same length fire in the order they were set), and a connection's end is passed on with the same
// delay, after the data before it.

import { createConnection, createServer } from "node:net";

let targetPort = 0;
let delayMs = 25;
for (let i = 2; i < process.argv.length; i++) {
    const a = process.argv[i];
    if (a === "--target-port") targetPort = Number(process.argv[++i]);
    else if (a === "--delay-ms") delayMs = Number(process.argv[++i]);
    else throw new Error(`unknown argument ${a}`);
}
if (!targetPort) throw new Error("--target-port is required");

function pipeDelayed(from, to) {
    from.on("data", (piece) => setTimeout(() => to.destroyed || to.write(piece), delayMs));
    from.on("end", () => setTimeout(() => to.destroyed || to.end(), delayMs));
    from.on("error", () => setTimeout(() => to.destroy(), delayMs));
}

// Half-open connections stay open, so that an end in one direction does not cut the other short.
const server = createServer({ noDelay: true, allowHalfOpen: true }, (client) => {
    const upstream = createConnection({ host: "127.0.0.1", port: targetPort, noDelay: true, allowHalfOpen: true });
    client.setNoDelay(true);
    pipeDelayed(client, upstream);
    pipeDelayed(upstream, client);
});

server.listen(0, "127.0.0.1", () => {
    process.stdout.write(`${JSON.stringify({ port: server.address().port, pid: process.pid })}\n`);
});
// Its parent (the benchmark) ends it with SIGTERM; should the parent die first, it ends too.
const parent = process.ppid;
setInterval(() => process.ppid !== parent && process.exit(0), 500).unref();
process.on("SIGTERM", () => process.exit(0));
