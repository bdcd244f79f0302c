// The notification page (src/notification.html) against the shell double: the query, the type table, the
// sanitised title and body, the reply box with its AI draft and send states, and the closing of the window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from './harness.mjs';

const pages = usePages();

const SMALL = { width: 370, height: 180 };
const TALL = { width: 370, height: 320 };
// Notification windows may close themselves but not hide.
const HIDE_REFUSED = { 'window.hide': { reject: 'shell:window.hide not allowed on window notif_1' } };

function q(params) {
    return new URLSearchParams(params).toString();
}

function view(p) {
    return p.evaluate(() => {
        const section = document.getElementById('replySection');
        const send = document.getElementById('sendBtn');
        return {
            strip: getComputedStyle(document.getElementById('borderLeft')).backgroundColor,
            title: document.getElementById('titleEl').textContent,
            titleHtml: document.getElementById('titleEl').innerHTML,
            bodyHtml: document.getElementById('bodyEl').innerHTML,
            meta: document.getElementById('metaEl').textContent,
            metaElements: document.getElementById('metaEl').children.length,
            reply: getComputedStyle(section).display !== 'none',
            box: document.getElementById('replyInput').value,
            placeholder: document.getElementById('replyInput').placeholder,
            send: send.textContent,
            sendClass: send.className,
            sendColour: getComputedStyle(send).backgroundColor,
        };
    });
}

async function closeCalls(p) {
    return (await p.windowCalls()).map((c) => c.name).filter((name) => name === 'hide' || name === 'close');
}

test('no query: amber strip, bell and "Notification", nothing else; closes after 30 s, hide refused', async () => {
    const p = await pages.open('notification.html', { viewport: SMALL, answers: HIDE_REFUSED });
    const v = await view(p);
    assert.equal(v.strip, 'rgb(255, 193, 7)');
    assert.equal(v.title, '🔔 Notification');
    assert.equal(v.bodyHtml, '');
    assert.equal(v.meta, '');
    assert.equal(v.reply, false);
    assert.equal(await p.evaluate(() => document.title), 'Zelk Notification');
    await p.tick(29999);
    assert.deepEqual(await closeCalls(p), []);
    await p.tick(1);
    await p.waitFor(() => window.__shellDouble.calls.some((c) => c.name === 'close'));
    assert.deepEqual(await closeCalls(p), ['hide', 'close']);
    await p.close();
});

test('type table: strip colour and icon per type; unknown types get amber and the bell', async () => {
    const table = [
        ['activity_reminder', 'rgb(255, 193, 7)', '⏰'],
        ['new_lead', 'rgb(79, 195, 247)', '🆕'],
        ['lead_assigned', 'rgb(102, 187, 106)', '👤'],
        ['lead_assignment_confirmed', 'rgb(129, 199, 132)', '✅'],
        ['lead_reassigned', 'rgb(255, 152, 0)', '🔄'],
        ['new_message', 'rgb(37, 211, 102)', '💬'],
        ['new_email', 'rgb(234, 67, 53)', '📧'],
        ['daily_summary', 'rgb(156, 39, 176)', '📋'],
        ['new_leed', 'rgb(255, 193, 7)', '🔔'],
        ['constructor', 'rgb(255, 193, 7)', '🔔'],
    ];
    const p = await pages.open('notification.html', { viewport: SMALL, query: '' });
    for (const [type, colour, icon] of table) {
        await p.load(q({ type, title: 'T' }));
        const v = await view(p);
        assert.deepEqual([type, v.strip, v.title], [type, colour, `${icon} T`]);
    }
    await p.close();
});

test('query: standard decoding, first value wins, empty means default; title and body sanitised, meta plain',
    async () => {
        const p = await pages.open('notification.html', {
            viewport: SMALL,
            query: 'type=new_lead&title=%3Cb%3EBig%3C%2Fb%3E+deal%3Cimg+src%3Dx+onerror%3D%22window.hit%3D1%22%3E' +
                '&title=second&body=' + encodeURIComponent(
                '<p onclick="window.hit=2">Hello <i>there</i><br><script>window.hit=3</script>' +
                '<style>body{display:none}</style><a href="javascript:window.hit=4">link</a></p>') +
                '&meta=' + encodeURIComponent('<b>Source:</b> web & more') + '&unknown=1',
        });
        const v = await view(p);
        assert.equal(v.titleHtml, '🆕 <b>Big</b> deal');
        assert.equal(v.bodyHtml, '<p>Hello <i>there</i><br>link</p>');
        assert.equal(v.meta, '<b>Source:</b> web & more');
        assert.equal(v.metaElements, 0);
        assert.equal(await p.evaluate(() => window.hit), undefined);
        assert.equal(await p.evaluate(() => getComputedStyle(document.body).display), 'block');

        await p.load('title=&body=%E2%9C%93+ok%20%25&type=');
        const w = await view(p);
        assert.equal(w.title, '🔔 Notification');
        assert.equal(w.bodyHtml, '✓ ok %');
        await p.close();
    });

test('the header is the drag region; its title and close button are not', async () => {
    const p = await pages.open('notification.html', { viewport: SMALL, query: 'title=Hi' });
    const header = await p.page.locator('.header').boundingBox();
    // Spots of the header itself, between the title and the close button.
    await p.page.mouse.click(header.x + header.width * 0.4, header.y + header.height / 2);
    await p.page.click('#titleEl');
    await p.page.dblclick('.header', { position: { x: header.width * 0.6, y: header.height / 2 } });
    const names = (await p.windowCalls()).map((c) => c.name);
    assert.deepEqual(names, ['startDragging', 'startDragging', 'toggleMaximize']);
    await p.page.click('#closeBtn');
    await p.waitFor(() => window.__shellDouble.calls.some((c) => c.name === 'close'));
    assert.deepEqual(await closeCalls(p), ['hide', 'close']);
    await p.close();
});

test('WhatsApp reply: empty optional values go as null, an empty phone as empty text; states and closing',
    async () => {
        const p = await pages.open('notification.html', {
            viewport: TALL,
            query: q({ type: 'new_message', title: 'WhatsApp: Ann', channel: 'whatsapp', waPhone: '', waName: '' }),
            answers: { send_whatsapp_reply: [{ reject: 'Failed to send WhatsApp: 500' }, { pending: true }] },
        });
        let v = await view(p);
        assert.equal(v.reply, true);
        assert.equal(v.box, '');
        assert.equal(v.placeholder, 'Type your reply...');
        assert.deepEqual([v.send, v.sendClass, v.sendColour], ['Send', '', 'rgb(37, 211, 102)']);

        // Blank text sends nothing.
        await p.page.fill('#replyInput', '   ');
        await p.page.click('#sendBtn');
        assert.deepEqual(await p.invokes(), []);

        await p.page.fill('#replyInput', '  On my way  ');
        await p.page.click('#sendBtn');
        await p.waitFor(() => document.getElementById('sendBtn').textContent === 'Failed — Retry');
        v = await view(p);
        assert.deepEqual([v.sendClass, v.box], ['', '  On my way  ']);
        assert.ok(p.console.some((m) => m.type === 'error' && m.text.includes('Reply failed:')));

        await p.page.click('#sendBtn');
        await p.waitForInvokes('send_whatsapp_reply', 2);
        v = await view(p);
        assert.deepEqual([v.send, v.sendClass], ['Sending...', 'sending']);
        // Clicks while sending are ignored.
        await p.evaluate(() => document.getElementById('sendBtn').click());
        await p.settle('send_whatsapp_reply', { value: '{"status":"sent"}' });
        await p.waitFor(() => document.getElementById('sendBtn').textContent === '✓ Sent');
        await p.evaluate(() => document.getElementById('sendBtn').click());
        const calls = await p.invokes('send_whatsapp_reply');
        assert.equal(calls.length, 2);
        for (const c of calls) {
            assert.deepEqual(c.args, {
                toPhone: '', message: 'On my way', toName: null, accountId: null, entityType: null, entityId: null,
            });
        }
        assert.equal((await view(p)).sendClass, 'sending');
        await p.tick(1499);
        assert.deepEqual(await closeCalls(p), []);
        await p.tick(1);
        await p.waitFor(() => window.__shellDouble.calls.some((c) => c.name === 'close'));
        assert.deepEqual(await closeCalls(p), ['hide', 'close']);

        await p.load(q({
            channel: 'whatsapp', waPhone: '+49 170 123', waName: 'Ann Lee', waAccountId: 'acc1',
            waEntityType: 'lead', waEntityId: '17', aiDraft: 'ignored', emailId: '5',
        }));
        await p.page.fill('#replyInput', 'Hi');
        await p.page.click('#sendBtn');
        const [full] = await p.waitForInvokes('send_whatsapp_reply', 1);
        assert.deepEqual(full.args, {
            toPhone: '+49 170 123', message: 'Hi', toName: 'Ann Lee', accountId: 'acc1', entityType: 'lead',
            entityId: '17',
        });
        await p.close();
    });

test('e-mail reply goes to emTo with emSubject, else "Re:"; without a recipient it fails and calls nothing',
    async () => {
        const p = await pages.open('notification.html', {
            viewport: TALL,
            query: q({ type: 'new_email', channel: 'email', emailId: '42', emTo: 'ann@example.com',
                emSubject: 'Re: Quote' }),
            answers: { send_email_reply: { value: '{"ok":true}' } },
        });
        let v = await view(p);
        assert.deepEqual([v.sendClass, v.sendColour], ['email', 'rgb(234, 67, 53)']);
        await p.page.fill('#replyInput', 'Thanks, will do.');
        await p.page.click('#sendBtn');
        await p.waitFor(() => document.getElementById('sendBtn').textContent === '✓ Sent');
        assert.deepEqual((await p.invokes()).map((c) => [c.name, c.args]), [['send_email_reply', {
            toEmail: 'ann@example.com', subject: 'Re: Quote', body: 'Thanks, will do.', inReplyTo: null,
            mailAccountId: null,
        }]]);

        await p.load(q({ channel: 'email', emTo: 'bob@example.com' }));
        await p.page.fill('#replyInput', 'Ok');
        await p.page.click('#sendBtn');
        const [second] = await p.waitForInvokes('send_email_reply', 1);
        assert.equal(second.args.subject, 'Re:');

        await p.load(q({ channel: 'email', emailId: '42' }));
        await p.page.fill('#replyInput', 'Nobody to send to');
        await p.page.click('#sendBtn');
        await p.waitFor(() => document.getElementById('sendBtn').textContent === 'Failed — Retry');
        v = await view(p);
        assert.deepEqual([v.sendClass, v.box], ['email', 'Nobody to send to']);
        assert.deepEqual(await p.calls(), []);
        await p.close();
    });

test('a channel other than whatsapp and email fails visibly, keeps the text and leaves the window open',
    async () => {
        const p = await pages.open('notification.html', { viewport: TALL, query: 'channel=sms' });
        const v = await view(p);
        assert.deepEqual([v.reply, v.sendClass, v.sendColour], [true, '', 'rgb(37, 211, 102)']);
        await p.page.fill('#replyInput', 'hello');
        await p.page.click('#sendBtn');
        await p.waitFor(() => document.getElementById('sendBtn').textContent === 'Failed — Retry');
        assert.equal((await view(p)).box, 'hello');
        await p.tick(5000);
        assert.deepEqual(await p.calls(), []);
        await p.close();
    });

test('"channel=" with no value shows no reply box', async () => {
    const p = await pages.open('notification.html', { viewport: TALL, query: 'type=new_message&channel=' });
    assert.equal((await view(p)).reply, false);
    await p.close();
});

test('AI draft: the answer chosen from message, response or the whole text, tags stripped; failures', async () => {
    const cases = [
        // [answer, box, placeholder]
        [{ value: '{"message":"<p>Thanks</p>","response":"no"}' }, 'Thanks', 'Type your reply...'],
        [{ value: '{"message":"","response":"  <b>Sure</b>, see you <i>then</i>  "}' }, 'Sure, see you then',
            'Type your reply...'],
        [{ value: '{"other":1}' }, '{"other":1}', 'Type your reply...'],
        [{ value: 'I am offline right now. <br>Try later' }, 'I am offline right now. Try later',
            'Type your reply...'],
        [{ value: 'a < b and c > d' }, 'a  d', 'Type your reply...'],
        [{ value: '1 < 2' }, '1 < 2', 'Type your reply...'],
        [{ value: '{"message":5}' }, '', 'AI draft failed — type manually...'],
        [{ reject: 'Session expired: 401' }, '', 'AI draft failed — type manually...'],
    ];
    const p = await pages.open('notification.html', {
        viewport: TALL,
        query: '',
        answers: { send_chat_message: { pending: true } },
    });
    for (const [answer, box, placeholder] of cases) {
        await p.load(q({ channel: 'whatsapp', aiPrompt: 'Draft a reply to "hi"' }));
        const [call] = await p.waitForInvokes('send_chat_message', 1);
        assert.deepEqual(call.args, { message: 'Draft a reply to "hi"' });
        assert.equal((await view(p)).box, '⏳ AI is drafting a reply...');
        await p.settle('send_chat_message', answer);
        await p.waitFor(() => document.getElementById('replyInput').value !== '⏳ AI is drafting a reply...');
        const v = await view(p);
        assert.deepEqual([answer, v.box, v.placeholder], [answer, box, placeholder]);
    }
    await p.close();
});

test('a draft arriving after the user typed replaces the text; without a script API the box keeps the ' +
    'drafting text and a send fails', async () => {
    const p = await pages.open('notification.html', {
        viewport: TALL,
        query: q({ channel: 'whatsapp', aiPrompt: 'p' }),
        answers: { send_chat_message: { pending: true } },
    });
    await p.waitForInvokes('send_chat_message', 1);
    await p.page.fill('#replyInput', 'my own words');
    await p.settle('send_chat_message', { value: '{"message":"draft words"}' });
    await p.waitFor(() => document.getElementById('replyInput').value === 'draft words');
    await p.close();

    const q2 = await pages.open('notification.html', {
        viewport: TALL, shell: false, query: q({ channel: 'whatsapp', aiPrompt: 'p' }),
    });
    await q2.tick(5000);
    assert.equal((await view(q2)).box, '⏳ AI is drafting a reply...');
    await q2.page.click('#sendBtn');
    await q2.waitFor(() => document.getElementById('sendBtn').textContent === 'Failed — Retry');
    await q2.close();
});

test('with a reply channel the window closes 120 s after it opened, even while the user types', async () => {
    const p = await pages.open('notification.html', { viewport: TALL, query: 'channel=whatsapp' });
    await p.tick(60000);
    await p.page.fill('#replyInput', 'still typing');
    await p.tick(59999);
    assert.deepEqual(await closeCalls(p), []);
    await p.page.type('#replyInput', '!');
    await p.tick(1);
    await p.waitFor(() => window.__shellDouble.calls.some((c) => c.name === 'close'));
    assert.deepEqual(await closeCalls(p), ['hide', 'close']);
    await p.close();
});
