// The main page's requests and answers (src/main-answers.js): the keys of the prompt, the busy state, and the
// rendering of every kind of answer and failure in the results panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from './harness.mjs';

// A zone away from UTC, so that a lead's date shows the local day, not the UTC one. The browser takes the
// zone from its environment when it starts.
process.env.TZ = 'America/New_York';

const pages = usePages();

// The main page with the bar expanded. Its size changes are not animated here, so that the boxes the window
// follows are final at once and the fake clock alone decides when the window is resized.
async function openMain(answers = {}) {
    const p = await pages.open('index.html', { viewport: { width: 800, height: 800 }, answers });
    await p.page.addStyleTag({ content: '* { transition: none !important; }' });
    await p.evaluate(() => window.toggleExpansion());
    return p;
}

async function sizesSince(p, count) {
    return (await p.windowCalls('setSize')).slice(count).map((c) => c.args);
}

// Sends one request through the prompt and waits for the page to leave the busy state with a new body.
async function ask(p, answer, prompt = 'show my leads') {
    await p.setAnswer('send_chat_message', answer);
    await p.evaluate((text) => {
        document.getElementById('responseText').replaceChildren();
        const input = document.getElementById('textInput');
        input.value = text;
        input.focus();
    }, prompt);
    await p.page.keyboard.press('Enter');
    await p.waitFor(() => {
        const input = document.getElementById('textInput');
        return !input.disabled && document.getElementById('responseText').childElementCount > 0;
    });
    return summary(p);
}

// What the results body shows, read back from the document.
function summary(p) {
    return p.evaluate(() => {
        const body = document.getElementById('responseText');
        const texts = (selector, root = body) => [...root.querySelectorAll(selector)].map((n) => n.textContent);
        return {
            active: document.getElementById('responseArea').classList.contains('active'),
            blocks: [...body.querySelectorAll('.message-block')].map((b) => b.innerHTML),
            leads: [...body.querySelectorAll('.lead-card')].map((card) => {
                const badge = card.querySelector('.lead-badge');
                return {
                    name: card.querySelector('.lead-name').textContent,
                    badge: badge ? [badge.textContent, getComputedStyle(badge).backgroundColor] : null,
                    lines: texts('.lead-details > *, .lead-date', card),
                    links: [...card.querySelectorAll('a')].map((a) => a.getAttribute('href')),
                };
            }),
            activities: [...body.querySelectorAll('.activity-card')].map((card) => ({
                subject: card.querySelector('.activity-subject').textContent,
                type: texts('.activity-type', card),
                lines: [...card.querySelector('.activity-details').children].map((n) => n.textContent),
            })),
            footer: texts('.lead-footer, .activity-footer'),
            noResponse: texts('.no-response'),
            failure: texts('.failure-box'),
            expired: texts('.session-expired-box div, .session-expired-box button'),
            elements: [...body.querySelectorAll('*')].map((n) => n.tagName.toLowerCase())
                .filter((t) => !['div', 'span', 'a', 'b', 'i', 'p', 'br', 'button'].includes(t)),
        };
    });
}

const json = (value) => ({ value: JSON.stringify(value) });
const lead = (name, extra = {}) => ({ name, status: 'New', email: `${name}@example.com`, ...extra });
const leads = (n) => Array.from({ length: n }, (_, i) => ({ name: `Lead ${i + 1}` }));
const EMPTY = { blocks: [], leads: [], activities: [], footer: [], noResponse: [], failure: [], expired: [] };

// [case, answer, expected parts of the summary]
const RENDERING = [
    ['an answer that is not JSON is one message block',
        { value: 'I understand. How can I help you further?' },
        { blocks: ['I understand. How can I help you further?'] }],
    ['an empty object', json({}), { noResponse: ['No response received'] }],
    ['a message with 25 leads at the top level: the text, 20 cards and the footer',
        json({ message: 'Here are your leads.', data: leads(25) }),
        { blocks: ['Here are your leads.'], leadCount: 20, footer: ['Showing 20 of 25 leads'] }],
    ['20 leads exactly have no footer', json({ data: leads(20) }), { leadCount: 20 }],
    ['a top-level data object with a subject is one activity card',
        json({ data: { subject: 'Call Maria', type: 'call' } }),
        { activities: [{ subject: 'Call Maria', type: ['call'], lines: [] }] }],
    ['structured_data whose data is an object: the text only, the top-level data unread',
        json({ message: 'Nothing to list.', structured_data: { data: { name: 'x' } }, data: leads(3) }),
        { blocks: ['Nothing to list.'] }],
    ['response is used when message is empty',
        json({ message: '', response: 'From the response key' }), { blocks: ['From the response key'] }],
    ['the assistant message content and the action result records',
        json({ assistant_message: { content: 'From the assistant', action: { result: { data: leads(2) } } } }),
        { blocks: ['From the assistant'], leadCount: 2 }],
    ['action_result comes before the assistant action and the top-level data',
        json({ action_result: { data: [{ subject: 'From action_result' }] },
               assistant_message: { action: { result: { data: leads(2) } } }, data: leads(3) }),
        { activities: [{ subject: 'From action_result', type: [], lines: [] }] }],
    ['records without any text show the cards alone', json({ data: leads(1) }), { leadCount: 1 }],
    ['an empty list of records with no text', json({ data: [] }), { noResponse: ['No response received'] }],
    ['the JSON value null breaks rendering', { value: null }, { failure: ['Failed to process request'] }],
    ['a first record that is null breaks rendering', json({ message: 'x', data: [null] }),
        { failure: ['Failed to process request'] }],
    ['a rejection naming an expired tunnel token', { reject: 'Tunnel token expired, sign in again' },
        { expired: ['Session expired. Please logout and login again.', 'Logout Now'] }],
    ['a rejection for a backend status of 403', { reject: 'API Error 403 Forbidden: denied' },
        { expired: ['Session expired. Please logout and login again.', 'Logout Now'] }],
    ['the native text for a refused session without 403 in it',
        { reject: 'Session expired: {"detail":"Given token not valid for any token type"}' },
        { expired: ['Session expired. Please logout and login again.', 'Logout Now'] }],
    ['a rejection for a backend status of 500',
        { reject: 'API Error 500 Internal Server Error: boom' }, { failure: ['Failed to process request'] }],
];

test('answers render as text blocks, lead or activity cards, or the failure boxes', async () => {
    const p = await openMain();
    for (const [name, answer, expected] of RENDERING) {
        const shown = await ask(p, answer);
        const { leadCount, ...parts } = expected;
        const actual = {
            blocks: shown.blocks, leads: shown.leads, activities: shown.activities, footer: shown.footer,
            noResponse: shown.noResponse, failure: shown.failure, expired: shown.expired,
        };
        if (leadCount !== undefined) {
            assert.equal(actual.leads.length, leadCount, name);
            assert.deepEqual(actual.leads.map((l) => l.name), leads(leadCount).map((l) => l.name), name);
            actual.leads = [];
        }
        assert.deepEqual(actual, { ...EMPTY, ...parts }, name);
        assert.equal(shown.active, true, name);
    }
    await p.close();
});

test('lead cards: badge colours by status, links, company and the local date; missing fields show nothing',
    async () => {
        const p = await openMain();
        const shown = await ask(p, json({
            data: [
                lead('qualified', { status: 'Qualified', phone: '+1 555 0100', company: 'Acme',
                                    created_at: '2026-03-05T15:00:00Z' }),
                lead('lost', { status: 'lost', created_at: '2026-03-06T02:00:00Z' }),
                lead('new', { status: 'NEW' }),
                lead('converted', { status: 'converted', created_at: 'not a date' }),
                { email: '', phone: 0, company: null },
            ],
        }));
        assert.deepEqual(shown.leads, [
            { name: 'qualified', badge: ['QUALIFIED', 'rgb(255, 193, 7)'],
              lines: ['📧 qualified@example.com', '📞 +1 555 0100', '🏢 Acme', '📅 Mar 5'],
              links: ['mailto:qualified%40example.com', 'tel:%2B1%20555%200100'] },
            // 02:00 UTC on the 6th is the evening of the 5th in New York.
            { name: 'lost', badge: ['LOST', 'rgb(108, 117, 125)'], lines: ['📧 lost@example.com', '📅 Mar 5'],
              links: ['mailto:lost%40example.com'] },
            { name: 'new', badge: ['NEW', 'rgb(0, 123, 255)'], lines: ['📧 new@example.com'],
              links: ['mailto:new%40example.com'] },
            { name: 'converted', badge: ['CONVERTED', 'rgb(40, 167, 69)'], lines: ['📧 converted@example.com'],
              links: ['mailto:converted%40example.com'] },
            { name: 'Unnamed Lead', badge: null, lines: [], links: [] },
        ]);
        await p.close();
    });

test('activity cards: fallbacks, the date line, notes, status and the footer', async () => {
    const p = await openMain();
    const many = Array.from({ length: 21 }, (_, i) => ({ subject: `Task ${i + 1}`, type_display: 'Task' }));
    many[0] = { subject: 'Call Maria', type_display: 'Phone call', type: 'call', date_label: 'Today',
                time_display: '09:30', notes: 'Ask about the showroom', status_display: 'Pending' };
    many[1] = { type_display: 'Meeting', date_label: 'Tomorrow' };
    many[2] = { subject: 'No type', type: '', notes: '' };
    const shown = await ask(p, json({ message: 'Your activities.', data: many }));
    assert.equal(shown.activities.length, 20);
    assert.deepEqual(shown.activities.slice(0, 4), [
        { subject: 'Call Maria', type: ['Phone call'],
          lines: ['📅 Today 09:30', '📝 Ask about the showroom', 'Pending'] },
        { subject: 'No Subject', type: ['Meeting'], lines: ['📅 Tomorrow '] },
        { subject: 'No type', type: [], lines: [] },
        { subject: 'Task 4', type: ['Task'], lines: [] },
    ]);
    assert.deepEqual(shown.footer, ['Showing 20 of 21 activities']);
    assert.deepEqual(shown.blocks, ['Your activities.']);
    await p.close();
});

test('markup and script in every outside text stay inert', async () => {
    const p = await openMain();
    await p.evaluate(() => {
        window.ran = [];
    });
    const hostile = (n) => `<img src=x onerror="window.ran.push(${n})"><script>window.ran.push(${n})</script>`;
    const shownLeads = await ask(p, json({
        message: `<b>bold</b> ${hostile(1)}<a href="javascript:window.ran.push(2)" onclick="window.ran.push(2)">a</a>`,
        data: [{
            name: `<b>${hostile(3)}</b>`, status: `<i>${hostile(4)}</i>`, company: hostile(5),
            email: 'javascript:window.ran.push(6)//"><img src=x onerror=window.ran.push(6)>',
            phone: '" onmouseover="window.ran.push(7)',
        }],
    }));
    assert.deepEqual(shownLeads.blocks, ['<b>bold</b> a']);
    assert.deepEqual(shownLeads.leads[0].links, [
        'mailto:javascript%3Awindow.ran.push(6)%2F%2F%22%3E%3Cimg%20src%3Dx%20onerror%3Dwindow.ran.push(6)%3E',
        'tel:%22%20onmouseover%3D%22window.ran.push(7)',
    ]);
    assert.equal(shownLeads.leads[0].name, `<b>${hostile(3)}</b>`);
    assert.equal(shownLeads.leads[0].badge[0], `<I>${hostile(4)}</I>`.toUpperCase());
    assert.deepEqual(shownLeads.elements, []);

    const shownActivities = await ask(p, json({
        data: [{ subject: hostile(8), type_display: hostile(9), date_label: hostile(10), notes: hostile(11),
                 status_display: hostile(12) }],
    }));
    assert.equal(shownActivities.activities[0].subject, hostile(8));
    assert.deepEqual(shownActivities.elements, []);

    const shownText = await ask(p, { value: `not json ${hostile(13)}<style>body{display:none}</style><p>kept</p>` });
    assert.deepEqual(shownText.blocks, ['not json <p>kept</p>']);

    // Hover and click everything that was rendered, in case a handler slipped through.
    for (const selector of ['.message-block', 'a']) {
        for (const node of await p.page.$$(`#responseText ${selector}`)) {
            await node.hover().catch(() => {});
        }
    }
    assert.deepEqual(await p.evaluate(() => window.ran), []);
    await p.close();
});

test('Enter sends the trimmed prompt, Shift+Enter breaks the line, a blank prompt sends nothing', async () => {
    const p = await openMain({ send_chat_message: { pending: true } });
    const sizes = (await p.windowCalls('setSize')).length;
    await p.page.fill('#textInput', '   ');
    await p.page.press('#textInput', 'Enter');
    await p.tick(200);
    assert.deepEqual(await p.invokes('send_chat_message'), []);
    assert.equal(await p.evaluate(() => document.getElementById('textInput').value), '   ');
    assert.deepEqual(await sizesSince(p, sizes), []);

    await p.page.fill('#textInput', '  first line');
    await p.page.press('#textInput', 'Shift+Enter');
    await p.page.keyboard.type('second line  ');
    assert.equal(await p.evaluate(() => document.getElementById('textInput').value), '  first line\nsecond line  ');
    assert.deepEqual(await p.invokes('send_chat_message'), []);

    await p.page.press('#textInput', 'Enter');
    const calls = await p.invokes('send_chat_message');
    assert.deepEqual(calls.map((c) => c.args), [{ message: 'first line\nsecond line' }]);
    await p.close();
});

test('a request shows the busy state, resizes after 50 ms, and after the answer resizes again after 100 ms',
    async () => {
        const p = await openMain({ send_chat_message: { pending: true } });
        // A grown prompt, which the request sets back to one line.
        await p.page.fill('#textInput', 'x'.repeat(60));
        await p.tick(50);
        const sizesBefore = (await p.windowCalls('setSize')).length;
        await p.page.press('#textInput', 'Enter');

        const busy = () => p.evaluate(() => {
            const input = document.getElementById('textInput');
            return {
                bar: document.getElementById('inputContainer').classList.contains('processing'),
                dots: document.getElementById('inputDots').classList.contains('processing'),
                placeholder: input.placeholder, disabled: input.disabled, value: input.value,
                height: input.style.height,
                panel: document.getElementById('responseArea').classList.contains('active'),
            };
        });
        assert.deepEqual(await busy(), { bar: true, dots: true, placeholder: '● Processing...', disabled: true,
                                         value: '', height: '20px', panel: false });
        await p.tick(49);
        assert.deepEqual(await sizesSince(p, sizesBefore), []);
        await p.tick(1);
        assert.deepEqual(await sizesSince(p, sizesBefore), [[560, 80]]);
        const sizesAfterRequest = (await p.windowCalls('setSize')).length;

        await p.settle('send_chat_message', { value: JSON.stringify({ message: 'Done.' }) });
        await p.waitFor(() => !document.getElementById('textInput').disabled);
        assert.deepEqual(await busy(), { bar: false, dots: false, placeholder: 'Type or speak your message...',
                                         disabled: false, value: '', height: '20px', panel: true });
        assert.notEqual(await p.evaluate(() => document.activeElement && document.activeElement.id), 'textInput');
        await p.tick(99);
        assert.deepEqual(await sizesSince(p, sizesAfterRequest), []);
        await p.tick(1);
        const panel = await p.evaluate(() => document.getElementById('responseArea').scrollHeight);
        assert.deepEqual(await sizesSince(p, sizesAfterRequest), [[820, Math.max(300, panel + 100)]]);
        await p.close();
    });

test('without the shell script API a request ends in the failure box', async () => {
    const p = await pages.open('index.html', { viewport: { width: 800, height: 800 }, shell: false });
    await p.evaluate(() => window.toggleExpansion());
    await p.page.fill('#textInput', 'hello');
    await p.page.press('#textInput', 'Enter');
    await p.waitFor(() => document.querySelector('#responseText .failure-box'));
    assert.equal(await p.evaluate(() => document.getElementById('textInput').disabled), false);
    await p.close();
});

test('"Logout Now" in the session-expired box signs out and returns to the login window', async () => {
    const p = await openMain({ send_chat_message: { reject: 'Session expired: Unauthorized' } });
    await ask(p, { reject: 'Session expired: Unauthorized' });
    await p.page.click('#responseText button');
    await p.waitForInvokes('restart_to_login');
    assert.deepEqual((await p.invokes()).map((c) => c.name), ['send_chat_message', 'logout_user', 'restart_to_login']);
    await p.close();
});

test('an answer shows its own line breaks when it has no markup of its own, and long words wrap', async () => {
    const p = await openMain();
    const url = `https://example.com/${'a'.repeat(200)}`;
    const cases = [
        // [answer, lines drawn]
        ['Here is a plan:\n1. Call Ann\n2. Send the offer', 3],
        [JSON.stringify({ message: 'Plan:\n1. <b>Call</b>\n2. Send' }), 3],
        // Markup lays itself out: the line break between two paragraphs adds no line of its own.
        [JSON.stringify({ message: '<p>One</p>\n<p>Two</p>' }), 2],
        [JSON.stringify({ message: 'one<br>\ntwo' }), 2],
    ];
    for (const [answer, lines] of cases) {
        await ask(p, { value: answer });
        const drawn = await p.evaluate(() => {
            const block = document.querySelector('#responseText .message-block');
            // The lines that hold text, by the tops of the text's boxes.
            const tops = new Set();
            const walker = document.createTreeWalker(block, NodeFilter.SHOW_TEXT);
            for (let node = walker.nextNode(); node; node = walker.nextNode()) {
                const range = document.createRange();
                range.selectNodeContents(node);
                for (const r of range.getClientRects()) {
                    if (r.width > 0) {
                        tops.add(Math.round(r.top));
                    }
                }
            }
            return tops.size;
        });
        assert.equal(drawn, lines, answer);
    }
    await ask(p, { value: `Open ${url} now` });
    const fit = await p.evaluate(() => ['#responseText', '#responseText .message-block'].map((s) => {
        const e = document.querySelector(s);
        return e.scrollWidth <= e.clientWidth;
    }));
    assert.deepEqual(fit, [true, true]);
    await p.close();
});
