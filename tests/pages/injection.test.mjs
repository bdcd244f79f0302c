// Known script-injection vectors (injection-corpus.json) against the shared sanitiser and against every
// place where a page puts outside text: answers, cards and their links, drafts, query parameters, refusals.
// Each vector calls __hit__(), opens a dialog or asks for https://xss.invalid/ if it ever runs; none may run
// script, leave an element or attribute the page does not make itself, or make a request. The pages run
// under the agent's content-security policy, as in the agent. A test stops at the first vector that gets
// through and names it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { ORIGIN, usePages } from './harness.mjs';

const corpus = JSON.parse(readFileSync(new URL('./injection-corpus.json', import.meta.url), 'utf8'));
const VECTORS = corpus.vectors;
const pages = usePages();

// The files the pages load themselves; any other request is one a vector made.
const OWN_FILES = new Set(['index.html', 'login.html', 'chat.html', 'notification.html', '__scripts__.html',
    'purify.min.js', 'sanitize.js', 'main-window.js', 'main-answers.js', 'main-notifications.js',
    'main-dictation.js']);

// Watches one page for the three signs of a vector that got through.
async function watch(p) {
    const seen = { hits: [], requests: [] };
    await p.context.exposeFunction('__hit__', () => seen.hits.push('__hit__() ran'));
    // The watch itself works: a call of the marker from the page is seen.
    await p.evaluate(() => window.__hit__());
    assert.deepEqual(seen.hits, ['__hit__() ran']);
    seen.hits.length = 0;
    p.page.on('dialog', (dialog) => {
        seen.hits.push(`a dialog opened: ${dialog.message()}`);
        dialog.dismiss().catch(() => {});
    });
    p.context.on('request', (request) => {
        const url = new URL(request.url());
        const name = url.pathname.replace(/^\/+/, '');
        if (url.origin !== ORIGIN || !OWN_FILES.has(name)) {
            seen.requests.push(request.url());
        }
    });
    return seen;
}

// The signature of every element of the document: its name, its attribute names and the scheme of a link.
// Markup that outside text brings along shows up as a signature the page never made with plain text; only
// the sanitiser's own b, br, p and i without attributes may appear besides.
function signatures() {
    return [...document.querySelectorAll('*')].map((el) => {
        const names = [...el.attributes].map((a) => a.name).sort().join(',');
        const href = el.getAttribute('href');
        const scheme = href === null ? '' : (/^[a-z][a-z0-9+.-]*:/i.exec(href) || ['relative'])[0];
        return `${el.localName}|${names}|${scheme}`;
    });
}

function audit(baseline) {
    const known = new Set(baseline);
    const bad = [];
    const urlAttributes = ['href', 'src', 'action', 'formaction', 'xlink:href', 'data', 'background', 'poster'];
    for (const el of document.querySelectorAll('*')) {
        for (const a of el.attributes) {
            if (/^on/i.test(a.name)) {
                bad.push(`event attribute ${a.name} on <${el.localName}>`);
            }
            if (a.name === 'srcdoc' || (urlAttributes.includes(a.name) && /^\s*(javascript|data|vbscript):/i.test(a.value))) {
                bad.push(`${a.name}="${a.value}" on <${el.localName}>`);
            }
        }
        const names = [...el.attributes].map((a) => a.name).sort().join(',');
        const href = el.getAttribute('href');
        const scheme = href === null ? '' : (/^[a-z][a-z0-9+.-]*:/i.exec(href) || ['relative'])[0];
        const signature = `${el.localName}|${names}|${scheme}`;
        const sanitiserTag = ['b', 'br', 'p', 'i'].includes(el.localName) && el.attributes.length === 0;
        if (!known.has(signature) && !sanitiserTag) {
            bad.push(`element the page does not make: ${signature}`);
        }
    }
    return bad;
}

// Runs every vector through the places of one page: each step puts a vector somewhere, then the document is
// audited and the page's timers run on; the first vector with a finding fails the test. What the page
// makes from plain text in the same places is the baseline of the elements it may show.
async function throughEverySurface(p, steps) {
    const seen = await watch(p);
    const baseline = [];
    for (const step of steps) {
        await step('plain text');
        baseline.push(...await p.evaluate(signatures));
    }
    for (const [index, vector] of VECTORS.entries()) {
        for (const [stepIndex, step] of steps.entries()) {
            await step(vector);
            const found = await p.evaluate(audit, baseline);
            await p.tick(50);
            const findings = [...found, ...seen.hits, ...seen.requests.map((url) => `a request to ${url}`)];
            assert.deepEqual(findings, [], `vector ${index} got through step ${stepIndex}: ${JSON.stringify(vector)}`);
        }
    }
}

test(`the corpus holds at least 100 distinct vectors of every kind`, () => {
    assert.ok(VECTORS.length >= 100, `${VECTORS.length} vectors`);
    assert.equal(new Set(VECTORS).size, VECTORS.length);
    const kinds = [/ on[a-z]+=/i, /javascript:/i, /data:/i, /<svg/i, /<math/i, /srcdoc/i, /url\(/i, /<template/i,
        /<noscript/i, /&#/];
    for (const kind of kinds) {
        assert.ok(VECTORS.some((v) => kind.test(v)), `no vector for ${kind}`);
    }
});

test('the page policy alone stops markup that bypasses the sanitiser', async () => {
    // Not what any page does: markup put into the document as it is, to show that the policy holds on its own.
    const p = await pages.openScripts(['purify.min.js', 'sanitize.js']);
    const seen = await watch(p);
    await p.evaluate(() => {
        document.body.insertAdjacentHTML('beforeend',
            '<img src="data:," onerror="__hit__()"><div onclick="__hit__()" id="d"></div>' +
            '<a id="l" href="javascript:__hit__()">x</a><iframe srcdoc="<script>parent.__hit__()</script>"></iframe>');
        document.getElementById('d').click();
        document.getElementById('l').click();
        const s = document.createElement('script');
        s.textContent = '__hit__()';
        document.body.appendChild(s);
    });
    await p.tick(50);
    assert.deepEqual(seen.hits, []);
    await p.close();
});

test('the sanitiser keeps only b, br, p and i, without attributes, for every vector', async () => {
    const p = await pages.openScripts(['purify.min.js', 'sanitize.js']);
    await p.evaluate(() => {
        const box = document.createElement('div');
        box.id = 'box';
        document.body.appendChild(box);
    });
    await throughEverySurface(p, [(vector) => p.evaluate((v) => {
        document.getElementById('box').innerHTML = sanitizeHtml(v);
    }, vector)]);
    await p.close();
});

test('notification page: title, body, meta and the reply fields of the query, and the AI draft', async () => {
    const p = await pages.open('notification.html', { viewport: { width: 370, height: 320 } });
    await throughEverySurface(p, [async (vector) => {
        await p.setAnswer('send_chat_message', { value: vector });
        await p.load(new URLSearchParams({
            type: vector, title: vector, body: vector, meta: vector, channel: 'email', aiPrompt: vector,
            emTo: vector, emSubject: vector, waPhone: vector, waName: vector,
        }).toString());
        await p.waitForInvokes('send_chat_message');
        await p.waitFor(() => document.getElementById('replyInput').value !== '⏳ AI is drafting a reply...');
    }]);
    await p.close();
});

test('chat page: the user\'s own text and the answer, each as a bubble', async () => {
    const p = await pages.open('chat.html');
    let sent = 0;
    await throughEverySurface(p, [async (vector) => {
        await p.setAnswer('send_chat_message', { value: vector });
        await p.page.fill('#input', vector.replace(/[\r\n]/g, ' ').trim() || 'x');
        await p.page.keyboard.press('Enter');
        sent += 1;
        await p.waitFor((n) => document.querySelectorAll('.message.bot').length >= n, sent);
    }]);
    await p.close();
});

test('login page: a refusal of the sign-in is shown as text', async () => {
    const p = await pages.open('login.html');
    await throughEverySurface(p, [async (vector) => {
        await p.load();
        await p.setAnswer('login_user', { reject: vector });
        await p.page.fill('#email', 'user@example.com');
        await p.page.fill('#password', 'secret');
        await p.page.keyboard.press('Enter');
        await p.waitFor(() => document.querySelector('#message .error') !== null);
    }]);
    await p.close();
});

test('main page: answers as text, as JSON text, and in every field of lead and activity cards', async () => {
    const p = await pages.open('index.html', { viewport: { width: 800, height: 800 } });
    await p.evaluate(() => window.toggleExpansion());
    const ask = async (answer) => {
        await p.setAnswer('send_chat_message', { value: answer });
        await p.evaluate(() => {
            document.getElementById('responseText').replaceChildren();
            document.getElementById('textInput').value = 'show my leads';
        });
        // The prompt fades in as the bar expands, and a hidden prompt takes no focus: the key would be lost.
        await p.waitFor(() => {
            const input = document.getElementById('textInput');
            input.focus();
            return document.activeElement === input;
        });
        await p.page.keyboard.press('Enter');
        await p.waitFor(() => !document.getElementById('textInput').disabled &&
            document.getElementById('responseText').childElementCount > 0);
    };
    const lead = (v) => ({ name: v, status: v, email: v, phone: v, company: v, created_at: v });
    const activity = (v) => ({ subject: v, type_display: v, type: v, date_label: v, time_display: v, notes: v,
        status_display: v });
    await throughEverySurface(p, [
        (v) => ask(v),
        (v) => ask(JSON.stringify({ message: v, data: [lead(v)] })),
        (v) => ask(JSON.stringify({ response: v, structured_data: { data: [activity(v)] } })),
        (v) => ask(JSON.stringify({ assistant_message: { content: v } })),
    ]);
    await p.close();
});

test('main page: every field of the cards of the three notification streams, and their drafts', async () => {
    const p = await pages.open('index.html', { viewport: { width: 800, height: 800 } });
    const deliver = async (handler, frame, drafts) => {
        await p.evaluate(([h, f]) => {
            document.getElementById('responseText').replaceChildren();
            window.ZelkMain[h](JSON.stringify(f));
        }, [handler, frame]);
        // Each frame gives its card: a vector that ended up in no card would be no test of it.
        await p.waitFor(() => document.querySelector('#responseText .notif-card') !== null);
        if (drafts) {
            await p.tick(150);
            await p.waitFor(() => {
                const box = document.querySelector('#responseText textarea');
                return box !== null && !box.value.startsWith('⏳');
            });
        }
    };
    const activity = (v, type, message) => ({ type: 'notification', notification: {
        type, title: v, message, activitySubject: v, relatedToType: v, relatedToName: v, reminderLabel: v,
        leadName: v, company: v, source: v, lookingFor: v, phone: v, assignedBy: v, assignedTo: v } });
    const whatsapp = (v) => ({ type: 'new_message',
        message: { from_name: v, from_phone: v, body: v, source: v, entity_type: v, entity_id: v },
        conversation: { remote_name: v, remote_phone: v, account_id: v } });
    const email = (v, body) => ({ type: 'new_email', email: { from_name: v, from_email: v, subject: v,
        account_email: v, folder_name: v, ...body } });
    await throughEverySurface(p, [
        async (v) => p.setAnswer('send_chat_message', { value: v }),
        (v) => deliver('handleActivityWsMessage', activity(v, 'activity_reminder', v)),
        (v) => deliver('handleActivityWsMessage', activity(v, 'new_lead', v)),
        (v) => deliver('handleActivityWsMessage', activity(v, 'lead_assigned', undefined)),
        (v) => deliver('handleActivityWsMessage', activity(v, 'lead_reassigned', undefined)),
        (v) => deliver('handleWhatsappWsMessage', whatsapp(v), true),
        (v) => deliver('handleEmailWsMessage', email(v, { body_html: v }), true),
        (v) => deliver('handleEmailWsMessage', email(v, { body_text: v }), true),
    ]);
    await p.close();
});
