// The chat page (src/chat.html) against the shell double.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from './harness.mjs';

const pages = usePages();

const GREETING = "Hello! I'm your Zelk AI assistant. I can help you with various tasks on your system. " +
    'What would you like me to do?';
const ERROR_SENTENCE = 'Sorry, I encountered an error. Please try again.';

// The transcript as [class, text, number of child elements] per item.
function transcript(p) {
    return p.evaluate(() => Array.from(document.getElementById('messages').children,
        (e) => [e.className + (e.id ? '#' + e.id : ''), e.textContent, e.children.length]));
}

test('the page at load: header, greeting, empty input with the focus', async () => {
    const p = await pages.open('chat.html', { viewport: { width: 400, height: 600 } });
    assert.deepEqual(await p.evaluate(() => ({
        title: document.title,
        header: document.querySelector('.header').textContent,
        placeholder: document.getElementById('input').placeholder,
        send: document.querySelector('.send').textContent,
        focused: document.activeElement.id,
    })), {
        title: 'Zelk Chat',
        header: '🤖 Zelk AI Assistant',
        placeholder: 'Ask me anything or tell me what to do...',
        send: '→',
        focused: 'input',
    });
    assert.deepEqual(await transcript(p), [['message bot', GREETING, 0]]);
    await p.close();
});

test('Enter and the button send the trimmed text; answers are shown literally, as the command gave them',
    async () => {
        const markup = '<b>bold</b> <img src=x onerror="window.hit=1"> & more';
        const reply = '{"message":"<i>hi</i>","session_id":"s1"}';
        const p = await pages.open('chat.html', {
            answers: { send_chat_message: [{ pending: true }, { value: reply }] },
        });
        await p.page.fill('#input', '   what is on today?  ');
        await p.page.keyboard.press('Enter');
        await p.waitForInvokes('send_chat_message', 1);
        assert.equal(await p.evaluate(() => document.getElementById('input').value), '');
        assert.deepEqual(await transcript(p), [
            ['message bot', GREETING, 0],
            ['message user', 'what is on today?', 0],
            ['typing#typing', 'Zelk is thinking...', 0],
        ]);
        await p.settle('send_chat_message', { value: markup });
        await p.waitFor(() => !document.getElementById('typing'));

        await p.page.fill('#input', 'second');
        await p.page.click('.send');
        await p.waitForInvokes('send_chat_message', 2);
        await p.waitFor(() => document.querySelectorAll('.bot').length === 3);
        assert.deepEqual(await transcript(p), [
            ['message bot', GREETING, 0],
            ['message user', 'what is on today?', 0],
            ['message bot', markup, 0],
            ['message user', 'second', 0],
            ['message bot', reply, 0],
        ]);
        assert.deepEqual((await p.invokes()).map((c) => c.args),
            [{ message: 'what is on today?' }, { message: 'second' }]);
        assert.equal(await p.evaluate(() => window.hit), undefined);
        await p.close();
    });

test('a blank message sends nothing', async () => {
    const p = await pages.open('chat.html');
    await p.page.fill('#input', ' \t  ');
    await p.page.keyboard.press('Enter');
    await p.page.click('.send');
    assert.deepEqual(await transcript(p), [['message bot', GREETING, 0]]);
    assert.deepEqual(await p.calls(), []);
    await p.close();
});

test('a rejection shows the fixed sentence, not the error text, and the chat goes on', async () => {
    const p = await pages.open('chat.html', {
        answers: { send_chat_message: [{ reject: 'Session expired: <b>401</b>' }, { value: 'fine' }] },
    });
    await p.page.fill('#input', 'hello');
    await p.page.keyboard.press('Enter');
    await p.waitFor(() => document.querySelectorAll('.bot').length === 2);
    await p.page.fill('#input', 'again');
    await p.page.keyboard.press('Enter');
    await p.waitFor(() => document.querySelectorAll('.bot').length === 3);
    assert.deepEqual((await transcript(p)).slice(1), [
        ['message user', 'hello', 0],
        ['message bot', ERROR_SENTENCE, 0],
        ['message user', 'again', 0],
        ['message bot', 'fine', 0],
    ]);
    await p.close();
});

test('two quick sends: two typing lines; each answer removes the earliest and bubbles follow the answers',
    async () => {
        const p = await pages.open('chat.html', { answers: { send_chat_message: { pending: true } } });
        await p.page.fill('#input', 'first');
        await p.page.keyboard.press('Enter');
        await p.page.fill('#input', 'second');
        await p.page.keyboard.press('Enter');
        const [first, second] = await p.waitForInvokes('send_chat_message', 2);
        assert.deepEqual((await transcript(p)).slice(1).map(([cls, text]) => [cls, text]), [
            ['message user', 'first'],
            ['typing#typing', 'Zelk is thinking...'],
            ['message user', 'second'],
            ['typing#typing', 'Zelk is thinking...'],
        ]);
        await p.settle(second.index, { value: 'answer to second' });
        await p.waitFor(() => document.querySelectorAll('.bot').length === 2);
        assert.deepEqual((await transcript(p)).slice(1).map(([cls, text]) => [cls, text]), [
            ['message user', 'first'],
            ['message user', 'second'],
            ['typing#typing', 'Zelk is thinking...'],
            ['message bot', 'answer to second'],
        ]);
        await p.settle(first.index, { reject: 'boom' });
        await p.waitFor(() => document.querySelectorAll('.bot').length === 3);
        assert.deepEqual((await transcript(p)).slice(1).map(([cls, text]) => [cls, text]), [
            ['message user', 'first'],
            ['message user', 'second'],
            ['message bot', 'answer to second'],
            ['message bot', ERROR_SENTENCE],
        ]);
        await p.close();
    });
