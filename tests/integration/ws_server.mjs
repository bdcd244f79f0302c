// A WebSocket server over TLS on 127.0.0.1 for the notification stream tests, driven line by line.
//
//   node ws_server.mjs --cert server.pem --key server.key [--refuse STATUS]
//
// Standard output, one JSON object per line; the first is {"port":N}. Every later line is an event with
// "t", milliseconds on a monotonic clock of this process:
//   {"event":"open","id":N,"url":"/ws/...?token=...","protocol":null|"..."}   a handshake accepted
//   {"event":"refused","url":"...","status":403}                            a handshake refused
//   {"event":"message","id":N,"text":"...","binary":false,"since_request_ms":X}
//                                                  a frame from the client, X after its handshake request
//   {"event":"pong","id":N,"data":"..."}                                     the client answered our ping
//   {"event":"closing","id":N,"how":"close"|"terminate"}                   we started to drop a client
//   {"event":"closed","id":N,"code":C}                                       a connection ended (1006: no close
//                                                                            frame from the client)
//   {"event":"done","seq":S}                                                 a command was carried out
// Standard input, one JSON command per line, each answered with "done" and its "seq":
//   {"seq":S,"cmd":"send","id":N,"kind":"text"|"binary"|"ping"|"pong","data":"..."}
//   {"seq":S,"cmd":"send","id":N,"kind":"text-then-part","data":"..."}
//                                  a text frame, then in the same write the start of one that never ends
//   {"seq":S,"cmd":"send","id":N,"kind":"texts","data":"...","count":C}
//                                  C text frames at once: the data, a space and 0, 1, ... C - 1
//   {"seq":S,"cmd":"send","id":N,"kind":"fragments","data":"..."}
//                                  the data as one text message in three fragments, a ping after the first
//   {"seq":S,"cmd":"greet","data":"..."|null}   later handshakes are answered with a text frame of the data
//                                              in the same write as the answer (null: no longer)
//   {"seq":S,"cmd":"close","id":N,"how":"close"|"terminate"}   close frame, or drop the socket outright
//   {"seq":S,"cmd":"refuse","status":403}                     refuse later handshakes (0: accept again)
// The server exits when its standard input closes, so it never outlives the test that started it.

import fs from 'node:fs';
import https from 'node:https';
import readline from 'node:readline';
import { performance } from 'node:perf_hooks';
import { WebSocketServer } from 'ws';

function option(name) {
    const at = process.argv.indexOf(name);
    return at >= 0 ? process.argv[at + 1] : undefined;
}

function out(event) {
    process.stdout.write(JSON.stringify({ ...event, t: performance.now() }) + '\n');
}

let refuseStatus = Number(option('--refuse') ?? 0);
let greeting = null;
const clients = new Map();
let nextId = 1;

const server = https.createServer({ cert: fs.readFileSync(option('--cert')), key: fs.readFileSync(option('--key')) });
const wss = new WebSocketServer({ noServer: true });

server.on('upgrade', (request, socket, head) => {
    // Taken before the answer to the handshake is written, so no client can have seen the connection open
    // earlier, however late this process gets scheduled afterwards.
    const requested = performance.now();
    socket.on('error', () => {});
    if (refuseStatus !== 0) {
        out({ event: 'refused', url: request.url, status: refuseStatus });
        socket.end(`HTTP/1.1 ${refuseStatus} Refused\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
        return;
    }
    if (greeting !== null) {
        const frame = textFrame(greeting);
        const write = socket.write.bind(socket);
        socket.write = (chunk, ...rest) => {
            socket.write = write;
            return write(Buffer.concat([Buffer.from(chunk), frame]), ...rest);
        };
    }
    wss.handleUpgrade(request, socket, head, (ws) => {
        const id = nextId++;
        clients.set(id, ws);
        ws.on('error', () => {});
        ws.on('message', (data, isBinary) => {
            out({ event: 'message', id, text: data.toString(), binary: isBinary, since_request_ms: performance.now() - requested });
        });
        ws.on('pong', (data) => out({ event: 'pong', id, data: data.toString() }));
        ws.on('close', (code) => {
            clients.delete(id);
            out({ event: 'closed', id, code });
        });
        out({ event: 'open', id, url: request.url, protocol: request.headers['sec-websocket-protocol'] ?? null });
    });
});

// An unmasked text frame as a server sends it.
function textFrame(text) {
    const payload = Buffer.from(text);
    let head;
    if (payload.length < 126) {
        head = Buffer.from([0x81, payload.length]);
    } else if (payload.length < 65536) {
        head = Buffer.from([0x81, 126, payload.length >> 8, payload.length & 0xff]);
    } else {
        head = Buffer.alloc(10);
        head[0] = 0x81;
        head[1] = 127;
        head.writeBigUInt64BE(BigInt(payload.length), 2);
    }
    return Buffer.concat([head, payload]);
}

function run(command) {
    const ws = clients.get(command.id);
    switch (command.cmd) {
    case 'send':
        if (!ws) throw new Error(`no connection ${command.id}`);
        if (command.kind === 'text') ws.send(command.data, { binary: false });
        else if (command.kind === 'texts') for (let i = 0; i < command.count; i++) ws.send(`${command.data} ${i}`, { binary: false });
        else if (command.kind === 'binary') ws.send(Buffer.from(command.data), { binary: true });
        else if (command.kind === 'fragments') {
            const third = Math.ceil(command.data.length / 3);
            ws.send(command.data.slice(0, third), { fin: false });
            ws.ping('between');
            ws.send(command.data.slice(third, 2 * third), { fin: false });
            ws.send(command.data.slice(2 * third), { fin: true });
        }
        else if (command.kind === 'ping') ws.ping(command.data);
        else if (command.kind === 'pong') ws.pong(command.data);
        else if (command.kind === 'text-then-part') ws._socket.write(Buffer.concat([textFrame(command.data), textFrame('x'.repeat(100)).subarray(0, 12)]));
        else throw new Error(`unknown kind ${command.kind}`);
        break;
    case 'close':
        if (!ws) throw new Error(`no connection ${command.id}`);
        out({ event: 'closing', id: command.id, how: command.how });
        if (command.how === 'terminate') ws.terminate();
        else ws.close(1000);
        break;
    case 'greet':
        greeting = command.data;
        break;
    case 'refuse':
        refuseStatus = command.status;
        break;
    default:
        throw new Error(`unknown command ${command.cmd}`);
    }
}

server.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
    const input = readline.createInterface({ input: process.stdin });
    input.on('line', (line) => {
        const command = JSON.parse(line);
        try {
            run(command);
            out({ event: 'done', seq: command.seq });
        } catch (error) {
            out({ event: 'done', seq: command.seq, error: String(error) });
        }
    });
    input.on('close', () => process.exit(0));
});
