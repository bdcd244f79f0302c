// The page test harness: the pages of src/ in Debian's Chromium, headless, driven by Playwright, with a
// recording double of the shell's script API (shell-double.js) and the browser's fake clock.
//
//     import { test } from 'node:test';
//     import assert from 'node:assert/strict';
//     import { usePages } from './harness.mjs';
//
//     const pages = usePages();          // one browser for the file, started before its first test
//     test('signs in', async () => {
//         const p = await pages.open('login.html', { answers: { login_user: { value: true } } });
//         await p.page.fill('#email', 'a@b.c');
//         ...
//         await p.waitFor(() => document.querySelector('#message').textContent !== '');
//         assert.deepEqual(p.invokes('login_user').map((c) => c.args), [...]);
//         await p.tick(1500);            // fake time
//         await p.close();               // fails the test if the page threw an uncaught exception
//     });
//
// pages.open(name, options) loads http://zelk.localhost/<name> (the pages are served from src/ by request
// routing, purify.min.js from node_modules; no port, nothing else reachable). Options:
//   query:    text after "?" (without it), e.g. 'type=new_lead&title=Hi'
//   answers:  { name: answer } for commands, { 'window.hide': answer } for window operations; an answer is
//             { value }, { reject: 'text' }, { pending: true } or an array of them used in turn
//   settings: window.__SHELL__.settings
//   label:    the window's label
//   shell:    false to load the page without a script API (install it later with installShell())
//   time:     the fake clock's start (a Date or milliseconds); the clock is installed before the page loads
//   viewport: { width, height }, default 400 x 500
//   allowPageErrors: true when the test expects uncaught exceptions
// pages.openScripts(['purify.min.js', 'sanitize.js']) loads an empty document with those scripts.
//
// The returned driver: page (Playwright's Page), load(query), calls(), invokes(name), windowCalls(name), setAnswer(),
// settle(), pendingCount(), emit(), installShell(), tick(ms), waitFor(fn, arg), evaluate(fn, arg),
// console (every console message: { type, text }), pageErrors (uncaught exceptions), close().
import { after, before } from 'node:test';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const pagesDir = path.join(root, 'src');
const purifyPath = path.join(root, 'node_modules', 'dompurify', 'dist', 'purify.min.js');
export const ORIGIN = 'http://zelk.localhost';

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];

// Waits are bounded by this; they end as soon as the awaited state is there.
const WAIT_DEADLINE_MS = 5000;

const doubleSource = readFile(path.join(here, 'shell-double.js'), 'utf8');

const CONTENT_TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
};

async function serve(route) {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
        // Nothing outside the pages' own origin is reachable from a test.
        return route.abort('blockedbyclient');
    }
    let name = decodeURIComponent(url.pathname).replace(/^\/+/, '');
    if (name === '__scripts__.html') {
        const scripts = (url.searchParams.get('scripts') || '').split(',').filter(Boolean);
        const body = '<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>' +
            scripts.map((s) => `<script src="${encodeURI(s)}"></script>`).join('') + '</body></html>';
        return route.fulfill({ status: 200, contentType: CONTENT_TYPES['.html'], body });
    }
    let file;
    if (name === 'purify.min.js') {
        file = purifyPath;
    } else if (/^[\w.-]+\.(html|js)$/.test(name)) {
        file = path.join(pagesDir, name);
    } else {
        return route.fulfill({ status: 404, body: 'not found' });
    }
    try {
        const body = await readFile(file);
        return route.fulfill({ status: 200, contentType: CONTENT_TYPES[path.extname(file)], body });
    } catch {
        return route.fulfill({ status: 404, body: 'not found' });
    }
}

// extraArgs: more Chromium switches, e.g. for fake media devices or a test server's certificate.
export async function launchBrowser(extraArgs = []) {
    return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...extraArgs] });
}

// Registers one browser for the calling test file: launched before its first test, closed after its last.
// options.args: more Chromium switches, or a function giving them when the browser starts (after the
// file's own earlier before() hooks, which may have made what the switches name).
export function usePages(options = {}) {
    let browser;
    before(async () => {
        browser = await launchBrowser(typeof options.args === 'function' ? options.args() : options.args || []);
    });
    after(async () => {
        if (browser) {
            await browser.close();
        }
    });
    return {
        open: (name, options = {}) => openPage(browser, name, options),
        openScripts: (scripts, options = {}) =>
            openPage(browser, '__scripts__.html', { ...options, query: 'scripts=' + scripts.join(',') }),
    };
}

export async function openPage(browser, name, options = {}) {
    const context = await browser.newContext({
        viewport: options.viewport || { width: 400, height: 500 },
        serviceWorkers: 'block',
    });
    await context.route('**/*', serve);
    const page = await context.newPage();
    const driver = new PageDriver(context, page, options);
    const doubleOptions = {
        answers: options.answers || {},
        settings: options.settings || {},
        label: options.label || '',
        shell: options.shell !== false,
    };
    await page.addInitScript(
        `window.__SHELL_DOUBLE_OPTIONS__ = ${JSON.stringify(doubleOptions)};\n${await doubleSource}`);
    // Time stands still from the start: only tick() moves it, so no timer of the page fires on its own.
    // The clock runs from its installation to the pause, which may only go forward; installing it an hour
    // early keeps the pause ahead of it however slow the machine is.
    const start = new Date(options.time ?? '2026-03-02T09:00:00Z').getTime();
    await page.clock.install({ time: start - 3600 * 1000 });
    await page.clock.pauseAt(start);
    driver.name = name;
    try {
        await driver.load(options.query);
    } catch (e) {
        await context.close();
        throw e;
    }
    return driver;
}

class PageDriver {
    constructor(context, page, options) {
        this.context = context;
        this.page = page;
        this.allowPageErrors = Boolean(options.allowPageErrors);
        this.console = [];
        this.pageErrors = [];
        page.on('console', (m) => this.console.push({ type: m.type(), text: m.text() }));
        page.on('pageerror', (e) => this.pageErrors.push(e));
    }

    // Loads the page again, with another query (undefined: none): a new document with a new double (same
    // answers, no calls recorded) on the same paused clock.
    async load(query) {
        const url = `${ORIGIN}/${this.name}${query !== undefined ? '?' + query : ''}`;
        const response = await this.page.goto(url, { waitUntil: 'load' });
        if (!response || !response.ok()) {
            throw new Error(`could not load ${url}`);
        }
    }

    evaluate(fn, arg) {
        return this.page.evaluate(fn, arg);
    }

    // Every recorded call, oldest first: { index, api: 'invoke' | 'window' | 'listen', name, args }.
    calls() {
        return this.page.evaluate(() => window.__shellDouble.calls);
    }

    async invokes(name) {
        return (await this.calls()).filter((c) => c.api === 'invoke' && (name === undefined || c.name === name));
    }

    async windowCalls(name) {
        return (await this.calls()).filter((c) => c.api === 'window' && (name === undefined || c.name === name));
    }

    setAnswer(key, answer) {
        return this.page.evaluate(([k, a]) => window.__shellDouble.setAnswer(k, a), [key, answer]);
    }

    // Settles the oldest pending call of a name (or the call with that index) with { value } or { reject }.
    async settle(which, outcome) {
        const done = await this.page.evaluate(([w, o]) => window.__shellDouble.settle(w, o), [which, outcome]);
        if (!done) {
            throw new Error(`no pending call of ${which}`);
        }
    }

    pendingCount() {
        return this.page.evaluate(() => window.__shellDouble.pendingCount());
    }

    // Delivers a shell event to the page's listeners; gives the number of listeners reached.
    emit(name, payload) {
        return this.page.evaluate(([n, p]) => window.__shellDouble.emit(n, p), [name, payload]);
    }

    installShell() {
        return this.page.evaluate(() => window.__shellDouble.install());
    }

    // Moves the fake clock on, firing every timer that falls due on the way.
    tick(ms) {
        return this.page.clock.runFor(ms);
    }

    // Waits until fn (run in the page) gives a truthy value, which it returns; fails after the deadline.
    async waitFor(fn, arg, what = String(fn)) {
        const end = Date.now() + WAIT_DEADLINE_MS;
        for (;;) {
            const value = await this.page.evaluate(fn, arg);
            if (value) {
                return value;
            }
            if (Date.now() > end) {
                throw new Error(`waited in vain for ${what}`);
            }
            await new Promise((resolve) => setTimeout(resolve, 10));
        }
    }

    // Waits until the page has recorded at least `count` calls of a command; returns them.
    async waitForInvokes(name, count = 1) {
        await this.waitFor(([n, c]) => window.__shellDouble.calls.filter(
            (x) => x.api === 'invoke' && x.name === n).length >= c, [name, count], `${count} call(s) of ${name}`);
        return this.invokes(name);
    }

    async close() {
        await this.context.close();
        if (!this.allowPageErrors && this.pageErrors.length > 0) {
            throw new Error('uncaught exception in the page: ' + this.pageErrors.map(String).join('; '));
        }
    }
}
