// A WebSocket server over TLS on 127.0.0.1 that sends bursts of text frames as fast as the connection
// takes them, for the relay benchmark.
//
//   node frame_server.mjs --cert server.pem --key server.key
//
// Standard output, one JSON object per line: first {"port":N}, then {"event":"open","path":P} for every
// accepted connection, {"event":"closed","path":P}, and {"event":"sent","seq":S} once a burst has been
// handed to the connection. Standard input, one JSON command per line:
//   {"seq":S,"cmd":"burst","path":P,"count":N,"size":B}
// sends N text frames of B bytes to every client connected on path P: N - 1 frames of "a" and a last one of
// "z", so a client can tell the end of a burst from its first byte. The server exits when its standard
// input closes.

import fs from 'node:fs';
import https from 'node:https';
import readline from 'node:readline';
import { WebSocketServer } from 'ws';

function option(name) {
    const at = process.argv.indexOf(name);
    return at >= 0 ? process.argv[at + 1] : undefined;
}

function out(event) {
    process.stdout.write(JSON.stringify(event) + '\n');
}

// Hands frames over until the socket holds this much unsent data, then waits for it to drain, so the
// server's own memory stays small while the client decides the pace.
const highWater = 4 << 20;
// The frames go out already framed, many to a write: a frame at a time through the WebSocket library cost
// the server more than reading one costs the fastest client, so the server set the pace of a burst.
const chunkBytes = 256 << 10;

// One unmasked text frame, as a server sends it.
function frame(text) {
    const payload = Buffer.from(text);
    let header;
    if (payload.length < 126) {
        header = Buffer.from([0x81, payload.length]);
    } else if (payload.length <= 0xffff) {
        header = Buffer.from([0x81, 126, payload.length >> 8, payload.length & 0xff]);
    } else {
        throw new Error('frames of more than 64 KB are not sent');
    }
    return Buffer.concat([header, payload]);
}

const server = https.createServer({ cert: fs.readFileSync(option('--cert')), key: fs.readFileSync(option('--key')) });
const wss = new WebSocketServer({ server, perMessageDeflate: false });
const clients = new Set();

wss.on('connection', (ws, request) => {
    const path = new URL(request.url, 'https://127.0.0.1').pathname;
    const client = { ws, path };
    clients.add(client);
    ws.on('error', () => {});
    ws.on('close', () => {
        clients.delete(client);
        out({ event: 'closed', path });
    });
    out({ event: 'open', path });
});

async function burst(ws, count, size) {
    const socket = ws._socket;
    const body = frame('a'.repeat(size));
    const perChunk = Math.max(1, Math.floor(chunkBytes / body.length));
    const chunk = Buffer.concat(Array(perChunk).fill(body));
    const wait = () =>
        new Promise((resolve) => {
            const done = () => {
                socket.off('drain', done);
                socket.off('close', done);
                resolve();
            };
            socket.on('drain', done);
            socket.on('close', done);
        });
    let left = count - 1;
    while (left > 0) {
        const n = Math.min(left, perChunk);
        socket.write(n === perChunk ? chunk : chunk.subarray(0, n * body.length));
        left -= n;
        if (socket.writableLength > highWater) {
            await wait();
            if (ws.readyState !== ws.OPEN) {
                return;
            }
        }
    }
    socket.write(frame('z'.repeat(size)));
}

async function run(command) {
    if (command.cmd !== 'burst') {
        throw new Error(`unknown command ${command.cmd}`);
    }
    const targets = [...clients].filter((c) => c.path === command.path);
    await Promise.all(targets.map((c) => burst(c.ws, command.count, command.size)));
    out({ event: 'sent', seq: command.seq, clients: targets.length });
}

server.listen(0, '127.0.0.1', () => {
    out({ port: server.address().port });
    const input = readline.createInterface({ input: process.stdin });
    input.on('line', (line) => {
        const command = JSON.parse(line);
        run(command).catch((error) => out({ event: 'sent', seq: command.seq, error: String(error) }));
    });
    input.on('close', () => process.exit(0));
});
