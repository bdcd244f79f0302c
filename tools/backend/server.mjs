// The stand-in backend: a small HTTPS and WebSocket server that answers every request the agent makes,
// with bodies shaped like the real backend's, so that tests and `make run` need no real backend.
//
//   node tools/backend/server.mjs --certs DIR [--host 127.0.0.1] [--port 0] [--demo] [--exit-with-stdin]
//
// DIR holds server.pem and server.key (tools/backend/make-certs.sh makes them). Once listening, the
// server prints one JSON line on standard output:
//   {"event":"listening","host":"127.0.0.1","port":PORT,"demo":{"email":...,"password":...}}
//
// Every request under /api/ and every stream connection under /ws/ is recorded. Tests steer the server
// through /__control/ (never recorded):
//   GET  /__control/requests        the recorded requests, oldest first:
//                                   {seq,t_ms,method,path,query,headers,raw_headers,body_base64,websocket}
//   POST /__control/reset           forgets requests, queued answers and stream messages
//   POST /__control/next-response   queues an answer for the next matching request (see queueAnswer)
//   POST /__control/push            sends a frame to the connected stream clients (see pushFrame)
//   GET  /__control/streams         the connected stream clients and the frames they sent
//   POST /__control/wait            answers once a condition holds, 408 at its deadline (see waitFor)
//   POST /__control/drop-connections  drops the connections the requests came on: {graceful?}
//
// With --demo each new stream connection receives one sample notification a few seconds after it
// opened, so a person trying the agent sees a card arrive.
//
// The same server stands in for the speech-to-text service of dictation at /v1/listen: it takes a
// connection that offers the sub-protocols "token" and a key, and answers the audio it receives with an
// interim transcript after the second block and the final transcript "show my leads" after the fourth.

import { EventEmitter } from "node:events";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";
import { WebSocketServer } from "ws";

const DEMO = { email: "demo@zelk.test", password: "zelk-demo" };
const STREAM_PATHS = [
    "/ws/activity/notifications/",
    "/ws/whatsapp/tenant/notifications/",
    "/ws/email/notifications/",
];

function parseArgs(argv) {
    const args = { host: "127.0.0.1", port: 0, certs: null, demo: false, exitWithStdin: false };
    for (let i = 0; i < argv.length; i++) {
        const a = argv[i];
        if (a === "--certs") args.certs = argv[++i];
        else if (a === "--host") args.host = argv[++i];
        else if (a === "--port") args.port = Number(argv[++i]);
        else if (a === "--demo") args.demo = true;
        else if (a === "--exit-with-stdin") args.exitWithStdin = true;
        else throw new Error(`unknown argument ${a}`);
    }
    if (!args.certs) throw new Error("--certs DIR is required");
    return args;
}

const args = parseArgs(process.argv.slice(2));
const changes = new EventEmitter();
changes.setMaxListeners(0);

const state = {
    seq: 0,
    requests: [],
    queued: [], // answers told by the test, matched in order
    streamMessages: [], // frames the stream clients sent: {path, kind, data | data_base64}
    tunnelTokens: new Set(),
    logins: 0, // sign-ins the default answer accepted
};

function token(prefix) {
    return `${prefix}_${randomBytes(18).toString("base64url")}`;
}

function today() {
    const d = new Date();
    const pad = (n) => String(n).padStart(2, "0");
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// --- Recording --------------------------------------------------------------------------------------------

function splitUrl(url) {
    const q = url.indexOf("?");
    return q < 0 ? { path: url, query: "" } : { path: url.slice(0, q), query: url.slice(q + 1) };
}

function record(req, body, websocket) {
    const { path, query } = splitUrl(req.url);
    const raw = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
        // HTTP/2's pseudo-headers (:method, :path, ...) are the request line, kept apart as on HTTP/1.1.
        if (!req.rawHeaders[i].startsWith(":")) raw.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    }
    const entry = {
        seq: ++state.seq,
        t_ms: performance.now(), // when it arrived, on this process's monotonic clock
        http_version: req.httpVersion, // "1.1"
        connection: connectionId(req),
        method: req.method,
        path,
        query,
        headers: req.headers,
        raw_headers: raw,
        body_base64: body.toString("base64"),
        websocket,
    };
    state.requests.push(entry);
    changes.emit("change");
    return entry;
}

// Each connection gets a number when its first request arrives, so a test can tell which requests shared one.
const connectionIds = new WeakMap();
let connectionCount = 0;

function connectionId(req) {
    const key = req.socket;
    if (!connectionIds.has(key)) connectionIds.set(key, ++connectionCount);
    return connectionIds.get(key);
}

// Every TLS connection open now, for /__control/drop-connections.
const tlsSockets = new Set();

// Drops a connection without a reply or a closing word, as a broken link or a killed server would.
// Resolves once the socket is closed.
function dropSocket(socket) {
    return new Promise((resolve) => {
        if (!socket || socket.destroyed) return resolve();
        socket.once("close", resolve);
        socket.destroy();
    });
}

function dropConnection(req) {
    return dropSocket(req.socket);
}

// --- Answers --------------------------------------------------------------------------------------------------

function json(status, value) {
    return { status, contentType: "application/json", body: Buffer.from(JSON.stringify(value)) };
}

// A queued answer: {method?, path, status?, json?, body?, body_base64?, content_type?, headers?,
// body_size?, chunked?, delay_ms?, body_delay_ms?, close_early?, close_after_ms?, never_answer?, times?}.
// body_size gives a body of that many "x" bytes, made here so a test can ask for a huge one; chunked: true
// sends the body without a Content-Length, in chunked encoding.
// never_answer: true records the request
// and leaves the connection open without a byte of reply, as a stalled backend does. close_early is
// "before_head" (or true): the connection is dropped without a reply; or "mid_body": the head and half the
// body go out, then the connection is dropped. body_delay_ms holds back the second half of the body that
// long. On a stream path the answer is for the next opening handshake: refused with `status`, or with
// close_early "after_open" accepted and dropped at once, or close_after_ms later when that is given (with
// a close frame on the first such connection, the next one dropped without, and so on in turn).
function queueAnswer(spec) {
    if (typeof spec.path !== "string") throw new Error("next-response needs a path");
    state.queued.push({ ...spec, times: spec.times ?? 1 });
}

function takeQueued(method, path) {
    const i = state.queued.findIndex(
        (q) => q.path === path && (q.method === undefined || q.method.toUpperCase() === method),
    );
    if (i < 0) return null;
    const q = state.queued[i];
    if (--q.times <= 0) state.queued.splice(i, 1);
    let body = Buffer.alloc(0);
    let contentType = q.content_type;
    if (q.json !== undefined) {
        body = Buffer.from(JSON.stringify(q.json));
        contentType ??= "application/json";
    } else if (q.body_base64 !== undefined) {
        body = Buffer.from(q.body_base64, "base64");
        contentType ??= "application/octet-stream";
    } else if (q.body !== undefined) {
        body = Buffer.from(q.body);
        contentType ??= "text/plain; charset=utf-8";
    } else if (q.body_size !== undefined) {
        body = Buffer.alloc(q.body_size, "x");
        contentType ??= "text/plain; charset=utf-8";
    }
    return {
        status: q.status ?? 200,
        contentType,
        body,
        headers: q.headers ?? {},
        delayMs: q.delay_ms ?? 0,
        bodyDelayMs: q.body_delay_ms ?? 0,
        closeEarly: q.close_early === true ? "before_head" : q.close_early,
        neverAnswer: q.never_answer === true,
        chunked: q.chunked === true,
        closeAfterMs: q.close_after_ms ?? 0,
    };
}

function bearerOf(req) {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? "");
    return m ? m[1] : null;
}

// The stand-in accepts any non-empty bearer token: it checks that the agent sends one, not who it
// belongs to, so tests may store tokens of their own.
function needBearer(req) {
    if (!bearerOf(req)) return json(401, { detail: "Authentication credentials were not provided." });
    return null;
}

function needTunnel(req) {
    return needBearer(req) ??
        (req.headers["x-tunnel-token"] && req.headers["x-device-fingerprint"]
            ? null
            : json(403, { detail: "Tunnel token and device fingerprint are required." }));
}

function parseJson(body) {
    try {
        return JSON.parse(body.toString("utf8"));
    } catch {
        return undefined;
    }
}

const LEADS = [
    { id: 101, name: "Maria Lopez", status: "new", email: "maria@example.com", phone: "+34 600 111 222",
      company: "Lopez Interiors", created_at: "2025-03-05T09:12:00Z" },
    { id: 102, name: "Tom Becker", status: "qualified", email: "tom@example.com", phone: "+49 151 2222 333",
      company: "Becker GmbH", created_at: "2025-03-04T15:40:00Z" },
];

function activities() {
    return [
        { id: 501, subject: "Call Maria about the showroom visit", type: "call", type_display: "Call",
          status: "pending", status_display: "Pending", date_label: "Today", start_time: "09:30:00",
          time_display: "09:30", notes: "She asked for the spring catalogue." },
        { id: 502, subject: "Send the offer to Becker GmbH", type: "email", type_display: "Email",
          status: "pending", status_display: "Pending", date_label: "Today", start_time: "14:00:00",
          time_display: "14:00", notes: "" },
    ].map((a) => ({ ...a, date: today() }));
}

const VOICES = [
    { id: "en_US-lessac-medium", name: "Lessac (US English)", language: "en-US" },
    { id: "en_US-amy-medium", name: "Amy (US English)", language: "en-US" },
    { id: "en_GB-alan-medium", name: "Alan (British English)", language: "en-GB" },
];

// A quarter of a second of a 440 Hz tone as 16-bit mono WAV: real audio a player can take.
function toneWav() {
    const rate = 16000;
    const samples = rate / 4;
    const buf = Buffer.alloc(44 + samples * 2);
    buf.write("RIFF", 0);
    buf.writeUInt32LE(36 + samples * 2, 4);
    buf.write("WAVEfmt ", 8);
    buf.writeUInt32LE(16, 16);
    buf.writeUInt16LE(1, 20);
    buf.writeUInt16LE(1, 22);
    buf.writeUInt32LE(rate, 24);
    buf.writeUInt32LE(rate * 2, 28);
    buf.writeUInt16LE(2, 32);
    buf.writeUInt16LE(16, 34);
    buf.write("data", 36);
    buf.writeUInt32LE(samples * 2, 40);
    for (let i = 0; i < samples; i++) {
        buf.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
    }
    return buf;
}

function chatReply(message) {
    const text = String(message ?? "");
    const lower = text.toLowerCase();
    if (lower.includes("lead")) {
        return { message: `Here are your ${LEADS.length} most recent leads.`, type: "leads", data: LEADS };
    }
    if (lower.includes("activit") || lower.includes("schedule")) {
        return { message: "These are your pending activities for today.", type: "activities",
                 data: activities() };
    }
    if (lower.startsWith("draft")) {
        return { message: "Thank you for your message. I will get back to you shortly.", type: "text" };
    }
    return { message: `You asked: "${text}". The stand-in backend has no AI behind it.`, type: "text" };
}

// The default answers: what the backend does when the test has told nothing else.
function defaultAnswer(req, path, query, body) {
    const route = `${req.method} ${path}`;
    switch (route) {
    case "POST /api/auth/tunnel/init/": {
        const b = parseJson(body);
        if (!b || typeof b.fingerprint !== "string") return json(400, { detail: "fingerprint is required" });
        const t = token("tun");
        state.tunnelTokens.add(t);
        return json(200, { tunnel_token: t, expires_in: 300 });
    }
    case "POST /api/auth/login/": {
        if (!state.tunnelTokens.has(req.headers["x-tunnel-token"]) || !req.headers["x-device-fingerprint"]) {
            return json(403, { detail: "Invalid or missing tunnel token." });
        }
        const b = parseJson(body) ?? {};
        if (b.email !== DEMO.email || b.password !== DEMO.password) {
            return json(401, { detail: "No active account found with the given credentials" });
        }
        // The sign-in's number is in each of its tokens (and in the upgraded tunnel token), so a test can
        // tell which tokens came from one sign-in.
        const n = ++state.logins;
        return json(200, {
            access: token(`acc_${n}`),
            refresh: token(`ref_${n}`),
            user: { id: 7, email: DEMO.email, first_name: "Demo", last_name: "User", role: "sales" },
        });
    }
    case "POST /api/auth/tunnel/upgrade/": {
        const denied = needBearer(req);
        if (denied) return denied;
        if (!state.tunnelTokens.has(req.headers["x-tunnel-token"])) {
            return json(403, { detail: "Invalid or missing tunnel token." });
        }
        const signIn = /^acc_(\d+)_/.exec(bearerOf(req));
        const t = token(signIn ? `tunup_${signIn[1]}` : "tunup");
        state.tunnelTokens.add(t);
        return json(200, { tunnel_token: t, upgraded: true });
    }
    case "POST /api/ai/chat/": {
        const denied = needBearer(req);
        if (denied) return denied;
        const b = parseJson(body) ?? {};
        return json(200, { ...chatReply(b.message), session_id: b.session_id ?? null });
    }
    case "POST /api/ai/stt/":
        return needTunnel(req) ??
            json(200, { text: body.length > 0 ? "Show me my leads" : "", duration: body.length / 32000 });
    case "POST /api/tts/synthesize/": {
        const denied = needTunnel(req);
        if (denied) return denied;
        return { status: 200, contentType: "audio/wav", body: toneWav() };
    }
    case "GET /api/tts/voices/":
        return needTunnel(req) ?? json(200, { voices: VOICES, default: VOICES[0].id });
    case "POST /api/gmail/inbox/":
        return needBearer(req) ?? json(200, { status: "sent", message_id: `<${token("mail")}@zelk.test>` });
    case "POST /api/webwhatsapp/send/":
        return needBearer(req) ?? json(200, { status: "sent", message_id: token("wamid") });
    case "GET /api/whatsapp/conversations/":
        return needBearer(req) ?? json(200, {
            count: 1,
            results: [{
                id: 31, client_name: "Maria Lopez", client_phone: "+34600111222", account_id: "wa-acc-1",
                unread_count: 1,
                last_message: { id: 9001, body: "Hi, is the showroom open on Saturday?", is_from_me: false,
                                timestamp: new Date().toISOString() },
            }],
        });
    case "GET /api/activities/":
        return needBearer(req) ?? json(200, { count: 2, results: activities() });
    default:
        break;
    }
    if (req.method === "POST" && /^\/api\/notifications\/[^/]+\/mark_as_read\/$/.test(path)) {
        return needBearer(req) ?? json(200, { status: "ok", is_read: true });
    }
    return json(404, { detail: "Not found." });
}

function answer(req, res, reply) {
    if (reply.neverAnswer) {
        // Without a time-out of its own the server would end the request after a few minutes.
        req.socket.setTimeout(0);
        return;
    }
    const send = () => {
        if (reply.closeEarly === "before_head") {
            dropConnection(req);
            return;
        }
        const headers = { ...reply.headers };
        if (!reply.chunked) headers["content-length"] = String(reply.body.length);
        if (reply.contentType) headers["content-type"] = reply.contentType;
        res.writeHead(reply.status, headers);
        const half = Math.floor(reply.body.length / 2);
        if (reply.closeEarly === "mid_body") {
            res.write(reply.body.subarray(0, half), () => dropConnection(req));
        } else if (reply.bodyDelayMs > 0) {
            res.write(reply.body.subarray(0, half));
            setTimeout(() => res.end(reply.body.subarray(half)), reply.bodyDelayMs);
        } else {
            res.end(reply.body);
        }
    };
    if (reply.delayMs > 0) setTimeout(send, reply.delayMs);
    else send();
}

// --- Streams ----------------------------------------------------------------------------------------------

const wss = new WebSocketServer({ noServer: true });
const streamClients = new Set(); // {ws, path, query}
let flaps = 0;

const DEMO_FRAMES = {
    "/ws/activity/notifications/": {
        type: "notification",
        notification: { type: "new_lead", leadName: "Maria Lopez", company: "Lopez Interiors",
                        source: "Website", lookingFor: "Kitchen redesign", phone: "+34 600 111 222" },
    },
    "/ws/whatsapp/tenant/notifications/": {
        type: "new_message",
        message: { id: 9002, from_name: "Tom Becker", from_phone: "+491512222333",
                   body: "Could you send me the offer today?", source: "whatsapp" },
        conversation: { remote_name: "Tom Becker", remote_phone: "+491512222333", account_id: "wa-acc-1" },
    },
    "/ws/email/notifications/": {
        type: "new_email",
        email: { from_name: "Anna Schmidt", from_email: "anna@example.com", subject: "Meeting next week",
                 body_text: "Hello,\nare you free on Tuesday at 10?\nAnna", account_email: DEMO.email,
                 folder_name: "Inbox", message_id: "<m1@example.com>", mail_account_id: "mail-1" },
    },
};

// The connections that became streams, which drop-connections leaves alone.
const streamSockets = new WeakSet();

function onUpgrade(req, socket, head) {
    streamSockets.add(socket);
    const { path, query } = splitUrl(req.url);
    record(req, Buffer.alloc(0), true);
    const reject = (status, text) => {
        socket.end(`HTTP/1.1 ${status} ${text}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    };
    if (path === SPEECH_PATH) return onSpeechUpgrade(req, socket, head, reject);
    if (!STREAM_PATHS.includes(path)) return reject(404, "Not Found");
    const queued = takeQueued("GET", path);
    if (queued && queued.closeEarly !== "after_open") return reject(queued.status, "Refused");
    const streamToken = new URLSearchParams(query).get("token");
    if (!streamToken) return reject(401, "Unauthorized");
    wss.handleUpgrade(req, socket, head, (ws) => {
        const client = { ws, path, query };
        streamClients.add(client);
        changes.emit("change");
        if (queued && queued.closeAfterMs > 0) {
            // A flapping backend: the connection is accepted, then ended a little later, by turns with a
            // closing handshake and by dropping the socket.
            const politely = (flaps++ % 2) === 0;
            setTimeout(() => (politely ? ws.close(1001) : ws.terminate()), queued.closeAfterMs);
        } else if (queued) {
            // Accept the handshake and drop the connection at once.
            ws.terminate();
        }
        ws.on("message", (data, isBinary) => {
            state.streamMessages.push(isBinary
                ? { path, kind: "binary", data_base64: Buffer.from(data).toString("base64") }
                : { path, kind: "text", data: data.toString("utf8") });
            changes.emit("change");
        });
        ws.on("close", () => {
            streamClients.delete(client);
            changes.emit("change");
        });
        ws.on("error", () => {});
        if (args.demo) {
            setTimeout(() => {
                if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(DEMO_FRAMES[path]));
            }, 4000);
        }
    });
}

const SPEECH_PATH = "/v1/listen";
const SPEECH_REPLIES = { 2: ["show my", false], 4: ["show my leads", true] };

function onSpeechUpgrade(req, socket, head, reject) {
    const offered = (req.headers["sec-websocket-protocol"] || "").split(",").map((p) => p.trim());
    if (offered.length !== 2 || offered[0] !== "token" || offered[1] === "") return reject(401, "Unauthorized");
    wss.handleUpgrade(req, socket, head, (ws) => {
        const { path, query } = splitUrl(req.url);
        const client = { ws, path, query };
        streamClients.add(client);
        changes.emit("change");
        let blocks = 0;
        ws.on("message", (data, isBinary) => {
            state.streamMessages.push(isBinary
                ? { path, kind: "binary", size: Buffer.from(data).length }
                : { path, kind: "text", data: data.toString("utf8") });
            changes.emit("change");
            if (!isBinary) return;
            const reply = SPEECH_REPLIES[++blocks];
            if (reply) {
                ws.send(JSON.stringify({ type: "Results", is_final: reply[1],
                                         channel: { alternatives: [{ transcript: reply[0], confidence: 0.98 }] } }));
            }
        });
        ws.on("close", () => {
            streamClients.delete(client);
            changes.emit("change");
        });
        ws.on("error", () => {});
    });
}

// {path?, kind: "text"|"binary"|"ping"|"pong"|"close", data?, data_base64?}: to every client of the
// path, or of every stream without one. Answers how many clients it reached.
function pushFrame(spec) {
    const kind = spec.kind ?? "text";
    const payload = spec.data_base64 !== undefined ? Buffer.from(spec.data_base64, "base64")
                                                   : Buffer.from(spec.data ?? "", "utf8");
    let delivered = 0;
    for (const c of streamClients) {
        if (spec.path !== undefined && c.path !== spec.path) continue;
        if (c.ws.readyState !== c.ws.OPEN) continue;
        if (kind === "text") c.ws.send(payload.toString("utf8"));
        else if (kind === "binary") c.ws.send(payload, { binary: true });
        else if (kind === "ping") c.ws.ping(payload);
        else if (kind === "pong") c.ws.pong(payload);
        else if (kind === "close") c.ws.close(1000);
        else throw new Error(`unknown frame kind ${kind}`);
        delivered++;
    }
    return { delivered };
}

function streamsSnapshot() {
    return {
        clients: [...streamClients].map((c) => ({ path: c.path, query: c.query })),
        received: state.streamMessages,
    };
}

// {what: "requests"|"stream_clients"|"stream_messages", path?, count, timeout_ms}: answers once at least
// `count` of them exist (for the path when one is given), or 408 at the deadline.
function waitFor(spec, res) {
    const count = spec.count ?? 1;
    const measure = () => {
        const onPath = (x) => spec.path === undefined || x.path === spec.path;
        if (spec.what === "requests") return state.requests.filter(onPath).length;
        if (spec.what === "stream_clients") return [...streamClients].filter(onPath).length;
        if (spec.what === "stream_messages") return state.streamMessages.filter(onPath).length;
        throw new Error(`unknown wait ${spec.what}`);
    };
    let timer = null;
    const check = () => {
        if (measure() < count) return false;
        changes.off("change", check);
        clearTimeout(timer);
        sendJson(res, 200, { reached: measure() });
        return true;
    };
    if (check()) return;
    changes.on("change", check);
    timer = setTimeout(() => {
        changes.off("change", check);
        sendJson(res, 408, { reached: measure() });
    }, spec.timeout_ms ?? 10000);
}

// --- Control ----------------------------------------------------------------------------------------------

function sendJson(res, status, value) {
    const body = Buffer.from(JSON.stringify(value));
    res.writeHead(status, { "content-type": "application/json", "content-length": String(body.length) });
    res.end(body);
}

function control(req, res, path, body) {
    const spec = body.length ? parseJson(body) : {};
    if (spec === undefined) return sendJson(res, 400, { error: "body is not JSON" });
    const route = `${req.method} ${path}`;
    try {
        switch (route) {
        case "GET /__control/requests":
            return sendJson(res, 200, state.requests);
        case "POST /__control/reset":
            state.requests = [];
            state.queued = [];
            state.streamMessages = [];
            return sendJson(res, 200, { ok: true });
        case "POST /__control/next-response":
            queueAnswer(spec);
            return sendJson(res, 200, { ok: true });
        case "POST /__control/push":
            return sendJson(res, 200, pushFrame(spec));
        case "GET /__control/streams":
            return sendJson(res, 200, streamsSnapshot());
        case "POST /__control/wait":
            return waitFor(spec, res);
        case "POST /__control/drop-connections": {
            // Every connection but the one this request came on and the streams': dropped at once, or
            // with graceful: true closed in good order (TLS close and FIN), as a server ends an idle
            // one. Answers once all are closed on this side, so the test goes on only after that.
            const closing = [];
            for (const socket of tlsSockets) {
                if (socket === req.socket || streamSockets.has(socket)) continue;
                if (spec.graceful) {
                    closing.push(new Promise((resolve) => {
                        socket.once("finish", () => dropSocket(socket).then(resolve));
                        socket.end();
                    }));
                } else {
                    closing.push(dropSocket(socket));
                }
            }
            Promise.all(closing).then(() => sendJson(res, 200, { dropped: closing.length }));
            return;
        }
        default:
            return sendJson(res, 404, { error: `no control ${route}` });
        }
    } catch (e) {
        return sendJson(res, 400, { error: String(e.message ?? e) });
    }
}

// --- Server -----------------------------------------------------------------------------------------------

const server = createServer({
    cert: readFileSync(join(args.certs, "server.pem")),
    key: readFileSync(join(args.certs, "server.key")),
}, (req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
        const body = Buffer.concat(chunks);
        const { path, query } = splitUrl(req.url);
        if (path.startsWith("/__control/")) return control(req, res, path, body);
        record(req, body, false);
        const reply = takeQueued(req.method, path) ?? defaultAnswer(req, path, query, body);
        answer(req, res, { headers: {}, delayMs: 0, bodyDelayMs: 0, ...reply });
    });
});
// Kept-alive connections stay open for as long as the client keeps them: with Node's five seconds a
// request made just as the server closes an idle connection would meet a connection the server dropped
// after the request was written, which the agent reports rather than send again.
server.keepAliveTimeout = 0;
server.on("upgrade", onUpgrade);
server.on("secureConnection", (socket) => {
    tlsSockets.add(socket);
    socket.on("close", () => tlsSockets.delete(socket));
});
server.on("clientError", (_err, socket) => socket.destroy());

server.listen(args.port, args.host, () => {
    const { port } = server.address();
    process.stdout.write(`${JSON.stringify({ event: "listening", host: args.host, port, demo: DEMO })}\n`);
});

// The parent (a test fixture or tools/run-agent.sh) stops the server with SIGTERM. With
// --exit-with-stdin the end of standard input stops it too, so a test that dies without a word leaves no
// server behind.
const stop = () => process.exit(0);
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
if (args.exitWithStdin) {
    process.stdin.on("end", stop);
    process.stdin.on("error", stop);
    process.stdin.resume();
}
