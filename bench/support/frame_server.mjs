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
    const body = 'a'.repeat(size);
    const last = 'z'.repeat(size);
    for (let i = 0; i < count; i++) {
        ws.send(i === count - 1 ? last : body);
        if (ws.bufferedAmount > highWater) {
            await new Promise((resolve) => {
                const done = () => {
                    ws._socket.off('drain', done);
                    ws._socket.off('close', done);
                    resolve();
                };
                ws._socket.on('drain', done);
                ws._socket.on('close', done);
            });
            if (ws.readyState !== ws.OPEN) {
                return;
            }
        }
    }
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
