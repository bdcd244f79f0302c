// The login page (src/login.html) against the shell double.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from './harness.mjs';

const pages = usePages();

const PASSWORD = 'pa55 w0rd';

function status(p) {
    return p.evaluate(() => {
        const message = document.getElementById('message');
        const box = message.firstElementChild;
        const button = document.getElementById('loginBtn');
        return {
            boxes: message.children.length,
            kind: box ? box.className : null,
            text: box ? box.textContent : null,
            markup: box ? box.innerHTML : null,
            colour: box ? getComputedStyle(box).color : null,
            button: button.textContent,
            disabled: button.disabled,
        };
    });
}

test('the page at load: card, inputs, focus on the e-mail field', async () => {
    const p = await pages.open('login.html');
    const view = await p.evaluate(() => ({
        title: document.title,
        logo: document.querySelector('.card').firstElementChild.textContent,
        email: [document.getElementById('email').type, document.getElementById('email').placeholder],
        password: [document.getElementById('password').type, document.getElementById('password').placeholder],
        button: document.getElementById('loginBtn').textContent,
        message: document.getElementById('message').textContent,
        focused: document.activeElement && document.activeElement.id,
        cardWidth: document.querySelector('.card').getBoundingClientRect().width,
        scrolls: document.documentElement.scrollHeight > innerHeight,
    }));
    assert.deepEqual(view, {
        title: 'Zelk Login',
        logo: '●●',
        email: ['email', 'Email'],
        password: ['password', 'Password'],
        button: 'Login',
        message: '',
        focused: 'email',
        cardWidth: 380,
        scrolls: false,
    });
    assert.deepEqual(await p.calls(), []);
    await p.close();
});

test('Enter in the e-mail field signs in with trimmed values; main opens 1,500 ms after true', async () => {
    const p = await pages.open('login.html', { answers: { login_user: { value: true } } });
    await p.page.fill('#email', '  user@example.com ');
    await p.page.fill('#password', `  ${PASSWORD}\t`);
    await p.page.focus('#email');
    await p.page.keyboard.press('Enter');
    await p.waitFor(() => document.querySelector('#message .success'));
    assert.deepEqual(await status(p), {
        boxes: 1,
        kind: 'success',
        text: 'Login successful! Starting Zelk Agent...',
        markup: 'Login successful! Starting Zelk Agent...',
        colour: 'rgb(78, 205, 196)',
        button: 'Logging in...',
        disabled: true,
    });
    assert.deepEqual((await p.invokes()).map((c) => [c.name, c.args]),
        [['login_user', { email: 'user@example.com', password: PASSWORD }]]);

    await p.tick(1499);
    assert.equal((await p.invokes('show_main_app')).length, 0);
    await p.tick(1);
    assert.equal((await p.invokes('show_main_app')).length, 1);
    // Still waiting to be replaced: the button stays off.
    assert.equal((await status(p)).disabled, true);
    // The password never reaches the console; the e-mail does, with *** in the password's place.
    assert.ok(p.console.every((m) => !m.text.includes(PASSWORD.trim())), JSON.stringify(p.console));
    assert.ok(p.console.some((m) => m.text.includes('user@example.com') && m.text.includes('***')));
    await p.close();
});

test('empty or blank fields show the missing-input box and call nothing', async () => {
    const p = await pages.open('login.html');
    for (const [email, password] of [['', ''], ['   ', PASSWORD], ['a@b.c', '  \t ']]) {
        await p.page.fill('#email', email);
        await p.page.fill('#password', password);
        await p.page.click('#loginBtn');
        assert.deepEqual(await status(p), {
            boxes: 1,
            kind: 'error',
            text: 'Please enter both email and password',
            markup: 'Please enter both email and password',
            colour: 'rgb(255, 107, 107)',
            button: 'Login',
            disabled: false,
        }, `e-mail ${JSON.stringify(email)}, password ${JSON.stringify(password)}`);
    }
    assert.deepEqual(await p.calls(), []);
    await p.close();
});

test('false and rejections give their boxes, shown as plain text, and the button back', async () => {
    const rejection = 'Tunnel init failed: <b>oops</b> & <img src=x onerror="window.hit=1">';
    const p = await pages.open('login.html', {
        answers: { login_user: [{ value: false }, { reject: rejection }, { value: 'yes' }] },
    });
    await p.page.fill('#email', 'a@b.c');
    await p.page.fill('#password', PASSWORD);
    const expected = [
        ['Invalid credentials. Please try again.'],
        ['Login failed: ' + rejection],
        ['Invalid credentials. Please try again.'], // any answer but true is a refusal
    ];
    for (const [i, [text]] of expected.entries()) {
        await p.page.click('#loginBtn');
        await p.waitForInvokes('login_user', i + 1);
        await p.waitFor(() => !document.getElementById('loginBtn').disabled);
        const s = await status(p);
        assert.equal(s.text, text);
        assert.equal(s.kind, 'error');
        assert.equal(s.button, 'Login');
        assert.equal(await p.evaluate(() => document.querySelectorAll('#message *').length), 1,
            'the status box holds text only');
    }
    assert.equal(await p.evaluate(() => window.hit), undefined);
    assert.equal((await p.invokes('show_main_app')).length, 0);
    await p.close();
});

test('while a sign-in runs, more Enter presses start no second one', async () => {
    const p = await pages.open('login.html', { answers: { login_user: { pending: true } } });
    await p.page.fill('#email', 'a@b.c');
    await p.page.fill('#password', PASSWORD);
    await p.page.keyboard.press('Enter');
    await p.waitForInvokes('login_user', 1);
    await p.page.keyboard.press('Enter');
    await p.page.focus('#loginBtn');
    await p.page.keyboard.press('Enter');
    assert.deepEqual(await status(p), {
        boxes: 0, kind: null, text: null, markup: null, colour: null, button: 'Logging in...', disabled: true,
    });
    await p.settle('login_user', { value: false });
    await p.waitFor(() => !document.getElementById('loginBtn').disabled);
    // Idle again: Enter signs in once more.
    await p.page.keyboard.press('Enter');
    await p.waitForInvokes('login_user', 2);
    assert.equal((await p.invokes('login_user')).length, 2);
    await p.close();
});

test('waits up to 50 checks 100 ms apart for the script API, then fails visibly', async () => {
    const p = await pages.open('login.html', { shell: false });
    await p.page.fill('#email', 'a@b.c');
    await p.page.fill('#password', PASSWORD);
    await p.page.click('#loginBtn');
    await p.tick(4800); // checks 1 to 49
    assert.equal((await status(p)).button, 'Logging in...');
    await p.tick(100); // check 50
    await p.waitFor(() => document.querySelector('#message .error'));
    const s = await status(p);
    assert.equal(s.text, 'Login failed: The shell script API did not load');
    assert.equal(s.disabled, false);
    const checks = p.console.filter((m) => /Checking for the shell script API/.test(m.text));
    assert.equal(checks.length, 50);
    assert.match(checks[49].text, /\b50\b/);

    // The script API turning up during a later wait is found at the next check.
    await p.page.click('#loginBtn');
    await p.tick(300);
    await p.installShell();
    await p.setAnswer('login_user', { value: false });
    await p.tick(100);
    await p.waitForInvokes('login_user', 1);
    await p.close();
});

test('a refused show_main_app leaves the success box and the button off', async () => {
    const p = await pages.open('login.html', {
        answers: { login_user: { value: true }, show_main_app: { reject: 'window label in use' } },
    });
    await p.page.fill('#email', 'a@b.c');
    await p.page.fill('#password', PASSWORD);
    await p.page.keyboard.press('Enter');
    await p.waitFor(() => document.querySelector('#message .success'));
    await p.tick(1500);
    await p.waitForInvokes('show_main_app', 1);
    const s = await status(p);
    assert.equal(s.kind, 'success');
    assert.equal(s.disabled, true);
    await p.close();
});
