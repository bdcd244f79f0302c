// A secure WebSocket server on 127.0.0.1 at a free port for the page tests, with a certificate authority
// made for the test run (tools/backend/make-certs.sh, as the other tests use). The browser trusts exactly
// that server's key through Chromium's SPKI allowance; every other certificate is still checked.
//
//     const server = await startWssServer();
//     const pages = usePages({ args: () => server.browserArgs() });
//     server.refuse = 403;                 // refuse the next handshakes with that status (0: accept)
//     server.hold = true;                  // leave the next handshakes unanswered until server.release()
//     server.attempts(path)                // handshakes seen on a path: { url, protocols, accepted }
//     server.clients(path)                 // open connections: { ws, url, protocols, received: [] }
//     await server.waitFor(() => ...)      // waits (bounded) until a condition on the server holds
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after } from 'node:test';
import { WebSocketServer } from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
const makeCerts = path.resolve(here, '..', '..', 'tools', 'backend', 'make-certs.sh');

// The SHA-256 of the certificate's public key, in Base64: the form Chromium's allowance takes.
function spkiHash(certFile) {
    const publicKey = execFileSync('openssl', ['x509', '-in', certFile, '-pubkey', '-noout']);
    const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: publicKey });
    return execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
}

export async function startWssServer() {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'zelk-pages-wss-'));
    execFileSync('sh', [makeCerts, dir], { stdio: 'ignore' });
    const certFile = path.join(dir, 'server.pem');
    const spki = spkiHash(certFile);
    const server = https.createServer({ cert: readFileSync(certFile), key: readFileSync(path.join(dir, 'server.key')) });
    // The first offered sub-protocol is taken, as the speech service takes `token`.
    const wss = new WebSocketServer({ noServer: true, handleProtocols: (offered) => [...offered][0] ?? false });
    const attempts = [];
    const clients = [];
    const held = [];

    const api = {
        refuse: 0,
        hold: false,
        release() {
            api.hold = false;
            held.splice(0).forEach((answer) => answer());
        },
        port: 0,
        host: '',
        browserArgs: () => [
            `--ignore-certificate-errors-spki-list=${spki}`,
            // The pages' origin is a test name of their own; the loopback server is their backend here.
            '--disable-features=LocalNetworkAccessChecks',
        ],
        attempts: (p) => attempts.filter((a) => p === undefined || a.url.split('?')[0] === p),
        clients: (p) => clients.filter((c) => p === undefined || c.url.split('?')[0] === p),
        async waitFor(condition, what = String(condition)) {
            const end = Date.now() + 5000;
            while (!condition()) {
                if (Date.now() > end) {
                    throw new Error(`the server waited in vain for ${what}`);
                }
                await new Promise((resolve) => setTimeout(resolve, 10));
            }
        },
        reset() {
            attempts.length = 0;
            clients.forEach((c) => c.ws.terminate());
            clients.length = 0;
            api.refuse = 0;
            api.hold = false;
            held.length = 0;
        },
    };

    server.on('upgrade', (request, socket, head) => {
        socket.on('error', () => {});
        const protocols = (request.headers['sec-websocket-protocol'] || '').split(',').map((p) => p.trim()).filter(Boolean);
        const attempt = { url: request.url, protocols, accepted: api.refuse === 0 };
        attempts.push(attempt);
        if (!attempt.accepted) {
            socket.end(`HTTP/1.1 ${api.refuse} Refused\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
            return;
        }
        const accept = () => wss.handleUpgrade(request, socket, head, (ws) => {
            const client = { ws, url: request.url, protocols, received: [] };
            clients.push(client);
            ws.on('error', () => {});
            ws.on('message', (data, isBinary) => client.received.push(isBinary ? Buffer.from(data) : data.toString()));
            ws.on('close', () => {
                client.closed = true;
            });
        });
        if (api.hold) {
            held.push(accept);
        } else {
            accept();
        }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    api.port = server.address().port;
    api.host = `127.0.0.1:${api.port}`;

    after(async () => {
        clients.forEach((c) => c.ws.terminate());
        await new Promise((resolve) => server.close(resolve));
        rmSync(dir, { recursive: true, force: true });
    });
    return api;
}
