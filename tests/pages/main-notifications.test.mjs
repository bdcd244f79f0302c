// The main page's notifications (src/main-notifications.js): the card of each stream's frames, the summary
// card, the page's own sockets with their reconnect delays and pings against a local secure WebSocket
// server, the WhatsApp poll's memory, one resize per burst of cards, the AI drafts and the replies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from './harness.mjs';
import { startWssServer } from './wss-server.mjs';

const server = await startWssServer();
const pages = usePages({ args: () => server.browserArgs() });

const ACTIVITY = '/ws/activity/notifications/';
const WHATSAPP = '/ws/whatsapp/tenant/notifications/';
const EMAIL = '/ws/email/notifications/';

// The main page with its size changes not animated (the fake clock alone decides when the window resizes),
// and a count of the sockets the page creates, by path.
async function openMain(options = {}) {
    const p = await pages.open('index.html', {
        viewport: { width: 800, height: 800 },
        settings: { backendHost: server.host, sttHost: server.host, DEEPGRAM_API_KEY: 'k' },
        ...options,
    });
    await p.page.addStyleTag({ content: '* { transition: none !important; animation: none !important; }' });
    return p;
}

function cards(p) {
    return p.evaluate(() => [...document.querySelectorAll('#responseText .notif-card')].map((card) => {
        const box = card.querySelector('textarea');
        return {
            title: card.querySelector('.notif-title').textContent,
            body: card.querySelector('.notif-body').innerHTML,
            meta: card.querySelector('.notif-meta')?.textContent ?? null,
            color: getComputedStyle(card).borderLeftColor,
            reply: box ? { id: box.id, config: window._replyConfigs.get(box.id) } : null,
        };
    }));
}

async function deliver(p, handler, frame) {
    await p.evaluate(([h, f]) => window.ZelkMain[h](f), [handler, frame]);
}

const AMBER = 'rgb(255, 193, 7)';

// Each row: the handler, the frame (as the socket would pass it), and the card it gives (or none).
const cardTable = [
    ['handleActivityWsMessage', { type: 'pong' }, null],
    ['handleActivityWsMessage', { type: 'activity', notification: { type: 'unknown_kind', title: 'x' } }, null],
    ['handleActivityWsMessage', { notification: { type: 'activity_reminder', title: 'Call back', message: 'Ring <b>Ann</b>',
        relatedToType: 'Lead', relatedToName: 'Ann', reminderLabel: 'in 15 minutes' } },
     { title: '⏰ Call back', body: 'Ring <b>Ann</b>', meta: 'Lead: Ann · in 15 minutes', color: AMBER }],
    ['handleActivityWsMessage', { type: 'activity_reminder' }, { title: '⏰ Reminder', body: '', meta: null, color: AMBER }],
    ['handleActivityWsMessage', { notification: { type: 'activity_reminder', relatedToType: 'Lead', relatedToName: 'Ann' } },
     { title: '⏰ Reminder', body: '', meta: 'Lead: Ann', color: AMBER }],
    ['handleActivityWsMessage', { notification: { type: 'activity_reminder', activitySubject: 'Demo', reminderLabel: 'now' } },
     { title: '⏰ Reminder', body: 'Demo', meta: 'now', color: AMBER }],
    ['handleActivityWsMessage', { notification: { type: 'new_lead', leadName: 'Bo', company: 'Acme', source: 'web',
        lookingFor: 'CRM', phone: '+1 555' } },
     { title: '🆕 New Lead Captured', body: 'Bo — Acme', meta: 'Source: web · Looking for: CRM · +1 555', color: 'rgb(79, 195, 247)' }],
    ['handleActivityWsMessage', { notification: { type: 'new_lead', leadName: 'Bo', phone: '+1 555' } },
     { title: '🆕 New Lead Captured', body: 'Bo', meta: '+1 555', color: 'rgb(79, 195, 247)' }],
    ['handleActivityWsMessage', { notification: { type: 'lead_assigned', leadName: 'Bo', company: 'Acme', assignedBy: 'Cy' } },
     { title: '👤 Lead Assigned to You', body: 'Bo from Acme', meta: 'Assigned by Cy', color: 'rgb(102, 187, 106)' }],
    ['handleActivityWsMessage', { notification: { type: 'lead_assigned', message: 'Yours now' } },
     { title: '👤 Lead Assigned to You', body: 'Yours now', meta: null, color: 'rgb(102, 187, 106)' }],
    ['handleActivityWsMessage', { notification: { type: 'lead_assignment_confirmed', leadName: 'Bo', assignedTo: 'Di' } },
     { title: '✅ Assignment Confirmed', body: 'Bo → Di', meta: null, color: AMBER }],
    ['handleActivityWsMessage', { notification: { type: 'lead_reassigned', leadName: 'Bo', assignedTo: 'Di' } },
     { title: '🔄 Lead Reassigned', body: 'Bo → Di', meta: null, color: AMBER }],
    ['handleActivityWsMessage', JSON.stringify({ notification: { type: 'lead_reassigned', message: 'Moved' } }),
     { title: '🔄 Lead Reassigned', body: 'Moved', meta: null, color: AMBER }],
    ['handleWhatsappWsMessage', { type: 'pong' }, null],
    ['handleWhatsappWsMessage', { type: 'status', message: { body: 'x' } }, null],
    ['handleWhatsappWsMessage', { type: 'new_message' }, null],
    ['handleWhatsappWsMessage', { type: 'new_message', message: { from_name: 'Ann', from_phone: '+49 1', body: 'Hi <img src=x onerror=alert(1)>there',
        source: 'web', entity_type: 'lead', entity_id: 42 }, conversation: { account_id: 7 } },
     { title: '💬 WhatsApp: Ann', body: 'Hi there', meta: '+49 1 · web', color: 'rgb(37, 211, 102)',
       reply: { channel: 'whatsapp', waPhone: '+49 1', waName: 'Ann', waAccountId: '7', waEntityType: 'lead', waEntityId: '42' } }],
    ['handleWhatsappWsMessage', { type: 'new_message', message: { body: 'Yo' }, conversation: { remote_name: 'Rem', remote_phone: '+2' } },
     { title: '💬 WhatsApp: Rem', body: 'Yo', meta: '+2 · whatsapp', color: 'rgb(37, 211, 102)',
       reply: { channel: 'whatsapp', waPhone: '+2', waName: 'Rem', waAccountId: '', waEntityType: '', waEntityId: '' } }],
    ['handleWhatsappWsMessage', { type: 'new_message', message: { from_name: 'Nameless', source: 'web' } },
     { title: '💬 WhatsApp: Nameless', body: '', meta: 'web', color: 'rgb(37, 211, 102)',
       reply: { channel: 'whatsapp', waPhone: '', waName: 'Nameless', waAccountId: '', waEntityType: '', waEntityId: '' } }],
    ['handleWhatsappWsMessage', { type: 'new_message', message: { from_phone: '+3' } },
     { title: '💬 WhatsApp: +3', body: '', meta: '+3 · whatsapp', color: 'rgb(37, 211, 102)',
       reply: { channel: 'whatsapp', waPhone: '+3', waName: '+3', waAccountId: '', waEntityType: '', waEntityId: '' } }],
    ['handleEmailWsMessage', { type: 'pong', from_email: 'a@b.c' }, null],
    ['handleEmailWsMessage', { type: 'unread_count', count: 3, subject: 'x' }, null],
    ['handleEmailWsMessage', { type: 'new_email', email: { body_text: 'no sender, no subject' } }, null],
    ['handleEmailWsMessage', { type: 'anything', from_email: 'a@b.c', subject: 'Offer' },
     { title: '📧 Email: a@b.c', body: '<div class="notif-email-subject">Subject: Offer</div><div class="notif-email-body">(no body)</div>',
       meta: 'Inbox', color: 'rgb(234, 67, 53)',
       reply: { channel: 'email', emTo: 'a@b.c', emSubject: 'Re: Offer', emInReplyTo: '', emAccountId: '' } }],
    ['handleEmailWsMessage', { type: 'new_email', account: { id: 5 }, email: { from_name: 'Eve', from_email: 'e@x.y',
        subject: '<b>Q</b>', body_text: 'line one\nline <two>', account_email: 'me@x.y', folder_name: 'Sales',
        message_id: '<m1@x>', mail_account_id: 9 } },
     { title: '📧 Email: Eve', body: '<div class="notif-email-subject">Subject: &lt;b&gt;Q&lt;/b&gt;</div>' +
         '<div class="notif-email-body">line one<br>line &lt;two&gt;</div>',
       meta: 'me@x.y · Sales', color: 'rgb(234, 67, 53)',
       reply: { channel: 'email', emTo: 'e@x.y', emSubject: 'Re: <b>Q</b>', emInReplyTo: '<m1@x>', emAccountId: '5' } }],
    ['handleEmailWsMessage', { type: 'new_email', message: { from_name: 'Hal', body_html: '<p>Hi <a href="http://x">you</a></p><script>x()</script>',
        mail_account_id: 9 } },
     { title: '📧 Email: Hal', body: '<div class="notif-email-subject">Subject: (no subject)</div>' +
         '<div class="notif-email-body"><p>Hi you</p></div>',
       meta: 'Inbox', color: 'rgb(234, 67, 53)',
       reply: { channel: 'email', emTo: '', emSubject: 'Re: ', emInReplyTo: '', emAccountId: '9' } }],
];

test('each stream frame gives its card, or none, with every fallback', async () => {
    const p = await openMain({ answers: { send_chat_message: { pending: true } } });
    for (const [handler, frame, expected] of cardTable) {
        await p.evaluate(() => document.getElementById('responseText').replaceChildren());
        await deliver(p, handler, frame);
        const shown = await cards(p);
        const label = `${handler} ${JSON.stringify(frame)}`;
        if (expected === null) {
            assert.deepEqual(shown, [], label);
            continue;
        }
        assert.equal(shown.length, 1, label);
        const { reply, ...card } = shown[0];
        const { reply: expectedReply, ...expectedCard } = expected;
        assert.deepEqual(card, expectedCard, label);
        if (expectedReply) {
            const { aiPrompt, ...config } = reply.config;
            assert.deepEqual(config, expectedReply, label);
            assert.ok(aiPrompt.startsWith('Draft a '), label);
        } else {
            assert.equal(reply, null, label);
        }
    }
    // The global map is the page's own one.
    assert.equal(await p.evaluate(() => window._replyConfigs === window.ZelkMain.replyConfigs), true);
    // Configurations stay in the page's map; nothing of them is in the document.
    const html = await p.evaluate(() => document.getElementById('responseText').innerHTML);
    assert.ok(!html.includes('onclick') && !html.includes('waPhone') && !html.includes('onerror'));
    await p.close();
});

test('the draft prompts name the sender and quote the message or subject', async () => {
    const p = await openMain({ answers: { send_chat_message: { pending: true } } });
    await deliver(p, 'handleWhatsappWsMessage', { type: 'new_message', message: { from_name: 'Ann', body: 'Price?' } });
    await deliver(p, 'handleEmailWsMessage', { email: { from_email: 'e@x.y', subject: 'Offer' } });
    await p.tick(100);
    const prompts = (await p.invokes('send_chat_message')).map((c) => c.args.message);
    assert.deepEqual(prompts, [
        'Draft a short professional WhatsApp reply for this incoming message from Ann: "Price?". ' +
            'Keep it concise and friendly. Only give the reply text, nothing else.',
        'Draft a professional email reply for this incoming email from e@x.y with subject "Offer". ' +
            'Keep it professional and concise. Only give the reply body text, nothing else.',
    ]);
    await p.close();
});

test('the start shows today\'s schedule, opens the three sockets with the token and polls WhatsApp', async () => {
    server.reset();
    const activities = { results: [{ start_time: '09:30:00', subject: 'Call <Ann>' }, { subject: 'Lunch' }, { start_time: '14:00:00', subject: 'Demo' }] };
    const p = await openMain({
        answers: {
            get_access_token: { value: 't0k' },
            fetch_todays_activities: { value: JSON.stringify(activities) },
            fetch_whatsapp_unread: { value: '[]' },
            validate_session: { value: true },
        },
    });
    await p.tick(4999);
    assert.deepEqual(await p.invokes('get_access_token'), []);
    await p.tick(1);
    await p.waitForInvokes('fetch_whatsapp_unread');
    assert.deepEqual(await cards(p), [{
        title: '📋 Today\'s Schedule (3)',
        body: '<div>• 09:30 Call &lt;Ann&gt;<br>•  Lunch<br>• 14:00 Demo</div>',
        meta: null, color: 'rgb(156, 39, 176)', reply: null,
    }]);
    assert.equal(await p.evaluate(() => window.ZelkMain.isExpanded()), true);
    await server.waitFor(() => server.clients().length === 3, 'three sockets');
    assert.deepEqual(server.clients().map((c) => c.url), [ACTIVITY, WHATSAPP, EMAIL].map((path) => `${path}?token=t0k`));
    // Console lines name the sockets without their query.
    await server.waitFor(() => p.console.some((m) => m.text.includes(`wss://${server.host}${ACTIVITY} open`)), 'the open line');
    assert.ok(!p.console.some((m) => m.text.includes('t0k')));
    await p.tick(15000);
    assert.equal((await p.invokes('fetch_whatsapp_unread')).length, 2);
    await p.close();
});

test('a token holding "&", "#" or a blank goes percent-encoded into one token parameter of each socket', async () => {
    server.reset();
    const p = await openMain({
        answers: {
            get_access_token: { value: 'a b&token=x#y' },
            fetch_todays_activities: { value: '[]' },
            fetch_whatsapp_unread: { value: '[]' },
            validate_session: { value: true },
        },
    });
    await p.tick(5000);
    await server.waitFor(() => server.clients().length === 3, 'three sockets');
    assert.deepEqual(server.clients().map((c) => c.url),
        [ACTIVITY, WHATSAPP, EMAIL].map((path) => `${path}?token=a%20b%26token%3Dx%23y`));
    assert.deepEqual(server.clients().map((c) => new URL(c.url, 'wss://h').searchParams.getAll('token')),
        [['a b&token=x#y'], ['a b&token=x#y'], ['a b&token=x#y']]);
    assert.ok(!p.console.some((m) => m.text.includes('cannot be opened')));
    await p.close();
});

test('without a token nothing starts; a schedule that fails or is empty shows no card', async () => {
    for (const answers of [
        { get_access_token: { reject: 'No access token' } },
        { get_access_token: { value: '' } },
    ]) {
        const p = await openMain({ answers });
        await p.tick(6000);
        await p.waitForInvokes('get_access_token');
        await p.tick(20000);
        assert.deepEqual((await p.invokes()).map((c) => c.name).filter((n) => n.startsWith('fetch_')), []);
        await p.close();
    }
    for (const schedule of [{ reject: 'API error: 500 Internal Server Error' }, { value: 'not json' }, { value: '{"results":[]}' }, { value: '{}' }]) {
        const p = await openMain({ answers: { get_access_token: { value: 't' }, fetch_todays_activities: schedule, fetch_whatsapp_unread: { value: '[]' } } });
        await p.tick(5000);
        await p.waitForInvokes('fetch_whatsapp_unread');
        assert.deepEqual(await cards(p), [], JSON.stringify(schedule));
        await p.close();
    }
});

// The page's close-and-reconnect lines for one socket, as the delays they announce.
function announcedDelays(p, path) {
    return p.console.filter((m) => m.text.includes(`${path} closed, reconnecting in`))
        .map((m) => Number(m.text.match(/in (\d+) ms/)[1]));
}

test('a refused socket reconnects after 5, 10, 20, 40, 60, 60 s and after 5 s again once it opened', async () => {
    server.reset();
    server.refuse = 403;
    const p = await openMain({
        answers: { get_access_token: { value: 'tok' }, fetch_todays_activities: { value: '[]' }, fetch_whatsapp_unread: { value: '[]' } },
    });
    await p.tick(5000);
    const delays = [5000, 10000, 20000, 40000, 60000, 60000];
    for (let i = 0; i < delays.length; i++) {
        await server.waitFor(() => server.attempts(ACTIVITY).length === i + 1, `attempt ${i + 1}`);
        await server.waitFor(() => announcedDelays(p, ACTIVITY).length === i + 1, `close ${i + 1}`);
        assert.equal(announcedDelays(p, ACTIVITY)[i], delays[i]);
        await p.tick(delays[i] - 1);
        assert.equal(server.attempts(ACTIVITY).length, i + 1, `no attempt before ${delays[i]} ms`);
        if (i === delays.length - 1) {
            server.refuse = 0;
        }
        await p.tick(1);
    }
    await server.waitFor(() => server.clients(ACTIVITY).length === 1, 'the accepted socket');
    await server.waitFor(() => p.console.some((m) => m.text.includes(`${ACTIVITY} open`)), 'the page saw the opening');

    // Pings every 30 s; a pong changes nothing, a frame that is not JSON is only written to the console.
    const client = server.clients(ACTIVITY)[0];
    await p.tick(29999);
    assert.deepEqual(client.received, []);
    await p.tick(1);
    await server.waitFor(() => client.received.length === 1, 'the first ping');
    assert.deepEqual(client.received, ['{"type":"ping"}']);
    client.ws.send('{"type":"pong"}');
    client.ws.send('not json');
    client.ws.send(JSON.stringify({ notification: { type: 'new_lead', leadName: 'Zed' } }));
    await p.waitFor(() => document.querySelectorAll('.notif-card').length === 1);
    assert.deepEqual((await cards(p)).map((c) => c.title), ['🆕 New Lead Captured']);

    // A drop after an opening waits 5 s again.
    client.ws.close();
    await server.waitFor(() => announcedDelays(p, ACTIVITY).length === delays.length + 1, 'the drop');
    assert.equal(announcedDelays(p, ACTIVITY).at(-1), 5000);
    await p.close();
});

test('the poll shows each incoming last message once and skips the rest', async () => {
    const conversations = [
        { client_phone: '+1', client_name: 'Ann', last_message: { id: 17, body: 'Hi' } },
        { phone: '+2', latest_message: { message_id: 'm2', text: 'Yo', is_from_me: false } },
        { client_phone: '+3', last_message: { id: 18, content: 'Mine', is_from_me: true } },
        { client_phone: '+4' },
    ];
    const p = await openMain({
        answers: {
            get_access_token: { value: 't' },
            fetch_todays_activities: { value: '[]' },
            fetch_whatsapp_unread: [{ value: JSON.stringify({ results: conversations }) }, { value: JSON.stringify(conversations) },
                                    { reject: 'API error: 500 Internal Server Error' }, { value: '{"count":0}' },
                                    { value: JSON.stringify([{ client_phone: '+1', last_message: { id: 19, body: 'Again' } }]) }],
            send_chat_message: { pending: true },
        },
        settings: {},
    });
    await p.tick(5000);
    await p.waitForInvokes('fetch_whatsapp_unread');
    await p.waitFor(() => document.querySelectorAll('.notif-card').length === 2);
    const first = await cards(p);
    assert.deepEqual(first.map((c) => [c.title, c.body, c.meta]), [
        ['💬 WhatsApp: +2', 'Yo', '+2 · whatsapp'],
        ['💬 WhatsApp: Ann', 'Hi', '+1 · whatsapp'],
    ]);
    assert.deepEqual(first[1].reply.config.waAccountId, '');
    for (let poll = 2; poll <= 4; poll++) {
        await p.tick(15000);
        await p.waitForInvokes('fetch_whatsapp_unread', poll);
    }
    assert.equal((await cards(p)).length, 2);
    await p.tick(15000);
    await p.waitFor(() => document.querySelectorAll('.notif-card').length === 3);
    assert.equal((await cards(p))[0].body, 'Again');
    await p.close();
});

test('three cards within 300 ms resize the window once, 300 ms after the last', async () => {
    const p = await openMain();
    await p.evaluate(() => window.toggleExpansion());
    const before = (await p.windowCalls('setSize')).length;
    for (let i = 0; i < 3; i++) {
        await deliver(p, 'handleActivityWsMessage', { notification: { type: 'new_lead', leadName: `L${i}` } });
        await p.tick(100);
    }
    await p.tick(199);
    assert.equal((await p.windowCalls('setSize')).length, before);
    await p.tick(1);
    assert.equal((await p.windowCalls('setSize')).length, before + 1);
    assert.deepEqual((await cards(p)).map((c) => c.body), ['L2', 'L1', 'L0']);
    await p.close();
});

const draftCases = [
    ['JSON message', { value: JSON.stringify({ message: '<p>Sure, <b>tomorrow</b> works.</p>  ', response: 'no' }) }, 'Sure, tomorrow works.', 'Type your reply...'],
    ['JSON response', { value: JSON.stringify({ message: '', response: 'On my way' }) }, 'On my way', 'Type your reply...'],
    ['JSON without either', { value: '{"other":1}' }, '{"other":1}', 'Type your reply...'],
    ['not JSON', { value: '  Thanks <3 > see you  ' }, 'Thanks  see you', 'Type your reply...'],
    ['rejection', { reject: 'Session expired: 401' }, '', 'AI draft failed — type manually...'],
    // A draft that is not text fails as a rejection does, rather than reaching the customer as
    // "[object Object]", "5" or "x".
    ['object message', { value: '{"message":{"a":1}}' }, '', 'AI draft failed — type manually...'],
    ['number message', { value: '{"message":5}' }, '', 'AI draft failed — type manually...'],
    ['array message', { value: '{"message":["x"]}' }, '', 'AI draft failed — type manually...'],
    ['object response', { value: '{"response":{"text":"x"}}' }, '', 'AI draft failed — type manually...'],
    ['answer not text', { value: null }, '', 'AI draft failed — type manually...'],
];

test('a reply box holds the drafting text, then the draft without tags, or fails to manual', async () => {
    for (const [label, answer, value, placeholder] of draftCases) {
        const p = await openMain({ answers: { send_chat_message: { pending: true } } });
        await deliver(p, 'handleWhatsappWsMessage', { type: 'new_message', message: { from_name: 'Ann', body: 'Hi' } });
        const box = () => p.evaluate(() => {
            const b = document.getElementById('reply_1');
            return b && { value: b.value, placeholder: b.placeholder };
        });
        assert.deepEqual(await box(), { value: '⏳ AI is drafting a reply...', placeholder: 'Type your reply...' }, label);
        await p.tick(99);
        assert.deepEqual(await p.invokes('send_chat_message'), [], label);
        await p.tick(1);
        await p.waitForInvokes('send_chat_message');
        await p.settle('send_chat_message', answer);
        await p.waitFor(() => !document.getElementById('reply_1').value.startsWith('⏳') ||
            document.getElementById('reply_1').placeholder.startsWith('AI draft failed'));
        assert.deepEqual(await box(), { value, placeholder }, label);
        await p.close();
    }
    // A draft that arrives after an answer replaced the cards is dropped.
    const p = await openMain({ answers: { send_chat_message: { pending: true } } });
    await deliver(p, 'handleWhatsappWsMessage', { type: 'new_message', message: { from_name: 'Ann', body: 'Hi' } });
    await p.tick(100);
    await p.waitForInvokes('send_chat_message');
    await p.evaluate(() => document.getElementById('responseText').replaceChildren('answer'));
    await p.settle('send_chat_message', { value: '{"message":"late"}' });
    assert.equal(await p.evaluate(() => document.getElementById('responseText').textContent), 'answer');
    await p.close();
});

function button(p, boxId) {
    return p.evaluate((id) => {
        const b = document.getElementById(id).closest('.notif-card').querySelector('.notif-send');
        return { text: b.textContent, opacity: b.style.opacity, background: getComputedStyle(b).backgroundColor };
    }, boxId);
}

test('sending a reply: Sending..., then ✓ Sent or Failed — Retry, on both channels', async () => {
    const p = await openMain({
        answers: {
            send_chat_message: { reject: 'no draft' },
            send_whatsapp_reply: { pending: true },
            send_email_reply: { pending: true },
        },
    });
    await deliver(p, 'handleWhatsappWsMessage', { type: 'new_message', message: { from_phone: '+44 1' } });
    await deliver(p, 'handleEmailWsMessage', { account: { id: 3 }, email: { from_email: 'e@x.y', subject: 'Offer', message_id: 'm', mail_account_id: 4 } });
    await p.tick(100);
    await p.waitFor(() => document.getElementById('reply_2').placeholder.startsWith('AI draft failed'));

    // An empty box sends nothing.
    await p.evaluate(() => window._sendReply('reply_1'));
    assert.deepEqual(await p.invokes('send_whatsapp_reply'), []);

    await p.page.fill('#reply_1', '  See you at 5  ');
    await p.page.click('#reply_1 ~ .notif-send');
    assert.deepEqual(await button(p, 'reply_1'), { text: 'Sending...', opacity: '0.5', background: 'rgb(37, 211, 102)' });
    // A reply goes out once: clicks while it is on its way send nothing more...
    await p.page.click('#reply_1 ~ .notif-send');
    await p.evaluate(() => window._sendReply('reply_1'));
    assert.deepEqual((await p.invokes('send_whatsapp_reply')).map((c) => c.args), [{
        toPhone: '+44 1', message: 'See you at 5', toName: '+44 1', accountId: null, entityType: null, entityId: null,
    }]);
    await p.settle('send_whatsapp_reply', { value: null });
    await p.waitFor(() => document.querySelector('#reply_1 ~ .notif-send').textContent === '✓ Sent');
    assert.deepEqual(await button(p, 'reply_1'), { text: '✓ Sent', opacity: '0.5', background: 'rgb(40, 167, 69)' });
    assert.equal(await p.evaluate(() => document.getElementById('reply_1').value), '  See you at 5  ');
    // ...and neither do clicks on "✓ Sent", with the same text or another.
    await p.page.click('#reply_1 ~ .notif-send');
    await p.page.fill('#reply_1', 'Something else');
    await p.page.click('#reply_1 ~ .notif-send');
    assert.equal((await p.invokes('send_whatsapp_reply')).length, 1);
    assert.equal((await button(p, 'reply_1')).text, '✓ Sent');

    await p.page.fill('#reply_2', 'Thanks,\nEve');
    await p.page.click('#reply_2 ~ .notif-send');
    assert.deepEqual((await p.invokes('send_email_reply')).map((c) => c.args), [{
        toEmail: 'e@x.y', subject: 'Re: Offer', body: 'Thanks,\nEve', inReplyTo: null, mailAccountId: null,
    }]);
    await p.settle('send_email_reply', { reject: 'Email send error: 500 Internal Server Error - down' });
    await p.waitFor(() => document.querySelector('#reply_2 ~ .notif-send').textContent === 'Failed — Retry');
    assert.deepEqual(await button(p, 'reply_2'), { text: 'Failed — Retry', opacity: '1', background: 'rgb(234, 67, 53)' });
    // After a failure a click sends again, once.
    await p.page.click('#reply_2 ~ .notif-send');
    await p.page.click('#reply_2 ~ .notif-send');
    assert.equal((await p.invokes('send_email_reply')).length, 2);
    assert.equal((await button(p, 'reply_2')).text, 'Sending...');
    await p.settle('send_email_reply', { value: '{"status":"sent"}' });
    await p.waitFor(() => document.querySelector('#reply_2 ~ .notif-send').textContent === '✓ Sent');
    await p.page.click('#reply_2 ~ .notif-send');
    assert.equal((await p.invokes('send_email_reply')).length, 2);
    await p.close();
});

test('a long unbroken address or subject wraps inside its card, which cannot be scrolled sideways', async () => {
    const p = await openMain({ answers: { send_chat_message: { pending: true } } });
    const url = `https://example.com/track/${'a1b2c3d4e5'.repeat(18)}`;
    await deliver(p, 'handleEmailWsMessage', { type: 'new_email', email: { from_name: 'Ann', from_email: 'ann@example.com',
        subject: `Invoice ${'9'.repeat(120)}`, body_text: `Open ${url} to see it`, account_email: 'me@example.com' } });
    await deliver(p, 'handleWhatsappWsMessage', { type: 'new_message', message: { from_name: 'Bo', body: url } });
    const boxes = await p.evaluate(() => [...document.querySelectorAll(
        '#responseText, .notif-card, .notif-title, .notif-body, .notif-email-subject, .notif-email-body, .notif-meta')]
        .map((e) => {
            e.scrollLeft = 50;
            return { name: e.className || e.id, fits: e.scrollWidth <= e.clientWidth, scrolled: e.scrollLeft };
        }));
    assert.ok(boxes.length >= 11);
    assert.deepEqual(boxes.filter((b) => !b.fits || b.scrolled !== 0), []);
    await p.close();
});
