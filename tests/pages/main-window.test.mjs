// The main page's frame (src/main-window.js): the window size rule, the two-dot handle, the growing prompt,
// the start-up timers with the session check, and the logout controls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from './harness.mjs';

const pages = usePages();

// The main page in a viewport of the window's built size. Unless `animated`, size changes are not animated, so
// the boxes the window follows are final at once and the fake clock alone decides when the window is resized.
async function openMain(options = {}) {
    const { animated, ...rest } = options;
    const p = await pages.open('index.html', { viewport: { width: 800, height: 800 }, ...rest });
    if (!animated) {
        await p.page.addStyleTag({ content: '* { transition: none !important; }' });
    }
    return p;
}

async function sizes(p) {
    return (await p.windowCalls('setSize')).map((c) => c.args);
}

async function lastSize(p) {
    return (await sizes(p)).at(-1);
}

// The bottom-right corner of the bar and, when shown, of the panel, in window coordinates.
function contentCorner(p) {
    return p.evaluate(() => {
        const boxes = [document.getElementById('inputContainer').getBoundingClientRect()];
        const panel = document.getElementById('responseArea');
        if (panel.classList.contains('active')) {
            boxes.push(panel.getBoundingClientRect());
        }
        return [Math.max(...boxes.map((b) => b.right)), Math.max(...boxes.map((b) => b.bottom))];
    });
}

function waitForLastSize(p, expected) {
    return p.waitFor((size) => {
        const calls = window.__shellDouble.calls.filter((c) => c.api === 'window' && c.name === 'setSize');
        return calls.length > 0 && JSON.stringify(calls.at(-1).args) === JSON.stringify(size);
    }, expected, `the window resized to ${expected}`);
}

// Waits for a console line of the page (they reach the test after the page wrote them).
async function waitForConsole(p, type, text) {
    const end = Date.now() + 5000;
    while (!p.console.some((m) => m.type === type && m.text.includes(text))) {
        if (Date.now() > end) {
            throw new Error(`no console ${type} with ${text}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 10));
    }
}

function state(p) {
    return p.evaluate(() => ({
        expanded: window.ZelkMain.isExpanded(),
        bar: document.getElementById('inputContainer').className,
        hidden: ['textInput', 'micBtn', 'voiceModeBtn', 'logoutBtnSimple']
            .filter((id) => document.getElementById(id).classList.contains('hidden')),
        panel: document.getElementById('responseArea').classList.contains('active'),
    }));
}

// Mouse steps on one of the two dots: ['down'|'move'|'up', dx, dy] from the press point, or ['tick', ms].
async function onDots(p, steps) {
    for (const [kind, a, b] of steps) {
        if (kind === 'tick') {
            await p.tick(a);
            continue;
        }
        await p.evaluate(([type, dx, dy]) => {
            const dot = document.querySelector('#inputDots span');
            const box = dot.getBoundingClientRect();
            dot.dispatchEvent(new MouseEvent(type, {
                bubbles: true, cancelable: true, button: 0,
                clientX: box.left + 2 + dx, clientY: box.top + 2 + dy,
            }));
        }, [`mouse${kind}`, a, b]);
    }
}

test('the window follows the page: panel heights, closing the panel, collapsing and expanding again', async () => {
    const p = await openMain();
    await p.tick(6000);
    assert.deepEqual(await sizes(p), [], 'the page does not resize its window at load');

    await p.evaluate(() => window.toggleExpansion());
    assert.deepEqual(await sizes(p), [[560, 80]]);
    assert.deepEqual(await state(p), { expanded: true, bar: 'input-container expanded', hidden: [], panel: false });

    // [panel scroll height, window size]
    const PANEL = [[150, [820, 300]], [900, [820, 800]], [350, [820, 450]], [0, [820, 300]], [700, [820, 800]]];
    for (const [scrollHeight, expected] of PANEL) {
        await p.evaluate(async (height) => {
            const panel = document.getElementById('responseArea');
            panel.classList.add('active');
            Object.defineProperty(panel, 'scrollHeight', { configurable: true, get: () => height });
            await window.ZelkMain.resizeWindow();
        }, scrollHeight);
        assert.deepEqual(await lastSize(p), expected, `scroll height ${scrollHeight}`);
    }

    // A real panel taller than its own limit: the window holds all of it.
    await p.evaluate(async () => {
        const panel = document.getElementById('responseArea');
        delete panel.scrollHeight;
        const tall = document.createElement('div');
        tall.style.height = '2000px';
        document.getElementById('responseText').replaceChildren(tall);
        await window.ZelkMain.resizeWindow();
    });
    const [width, height] = await lastSize(p);
    const [right, bottom] = await contentCorner(p);
    assert.equal(width, 820);
    assert.ok(height <= 800 && height >= bottom && width >= right, `${width} x ${height} holds ${right} x ${bottom}`);

    await p.page.click('#closeResponse');
    assert.equal((await state(p)).panel, false);
    assert.deepEqual(await lastSize(p), [560, 80]);

    // Collapsing with the panel shown hides it; the window holds the whole bubble (100 x 60, 20 px in).
    await p.evaluate(() => document.getElementById('responseArea').classList.add('active'));
    const before = (await sizes(p)).length;
    await onDots(p, [['down', 0, 0], ['tick', 50], ['up', 0, 0]]);
    assert.deepEqual(await state(p), {
        expanded: false, bar: 'input-container collapsed',
        hidden: ['textInput', 'micBtn', 'voiceModeBtn', 'logoutBtnSimple'], panel: false,
    });
    assert.deepEqual((await sizes(p)).slice(before), [[120, 80]]);
    assert.deepEqual(await contentCorner(p), [120, 80]);

    // Expanding again: the bar alone, the panel stays hidden with its content.
    await onDots(p, [['down', 0, 0], ['tick', 50], ['up', 0, 0]]);
    assert.deepEqual(await lastSize(p), [560, 80]);
    assert.equal((await state(p)).panel, false);
    assert.equal(await p.evaluate(() => document.getElementById('responseText').childElementCount), 1);
    await p.close();
});

test('a window that refuses its size only writes to the console', async () => {
    const p = await openMain({ answers: { 'window.setSize': { reject: 'window.set_size not allowed' } } });
    await p.evaluate(() => window.toggleExpansion());
    await waitForConsole(p, 'error', 'window.set_size not allowed');
    assert.equal((await state(p)).expanded, true);
    await p.close();
});

// [case, steps on the dots, expanded afterwards, window drags]
const HANDLE = [
    ['released after 100 ms and 3 px away: toggles', [['down', 0, 0], ['tick', 100], ['up', 2, 1]], true, 0],
    ['released after 149 ms in place: toggles', [['down', 0, 0], ['tick', 149], ['up', 0, 0]], true, 0],
    ['held for 200 ms: drags at 150 ms and does not toggle', [['down', 0, 0], ['tick', 200], ['up', 0, 0]], false, 1],
    ['moved 5 px: drags at once', [['down', 0, 0], ['tick', 20], ['move', 3, 2], ['tick', 200], ['up', 3, 2]], false,
        1],
    ['moved 4 px and released there within 150 ms: toggles', [['down', 0, 0], ['move', 2, 2], ['tick', 100],
        ['up', 2, 2]], true, 0],
    ['released 6 px away with no move: neither', [['down', 0, 0], ['tick', 50], ['up', 6, 0]], false, 0],
    ['a release with no press: nothing', [['up', 0, 0], ['tick', 200]], false, 0],
];

test('the two-dot handle: a quick click toggles, a hold or a move drags the window', async () => {
    for (const [name, steps, expanded, drags] of HANDLE) {
        const p = await openMain();
        await onDots(p, steps);
        assert.equal((await state(p)).expanded, expanded, name);
        assert.equal((await p.windowCalls('startDragging')).length, drags, name);
        await p.close();
    }

    const p = await openMain({ answers: { 'window.startDragging': { reject: 'window.start_dragging not allowed' } } });
    await onDots(p, [['down', 0, 0], ['tick', 150]]);
    await waitForConsole(p, 'error', 'window.start_dragging not allowed');
    await p.close();
});

test('the collapsed bubble is a handle: presses beside the dots drag the window, and typing sends nothing',
    async () => {
        const p = await openMain({ answers: { send_chat_message: { pending: true } } });
        // Every point of the bubble outside the dots is the bar itself (a drag region), at load and after an
        // expansion and a collapse.
        const spots = () => p.evaluate(() => {
            const bar = document.getElementById('inputContainer');
            const dots = document.getElementById('inputDots');
            const box = bar.getBoundingClientRect();
            const other = new Set();
            // Inside the rounded border (corner radius 25 px) only.
            const inside = (x, y) => {
                const cx = Math.min(Math.max(x, box.left + 25), box.right - 25);
                const cy = Math.min(Math.max(y, box.top + 25), box.bottom - 25);
                return Math.hypot(x - cx, y - cy) < 24;
            };
            for (let x = box.left + 1; x < box.right - 1; x += 3) {
                for (let y = box.top + 1; y < box.bottom - 1; y += 3) {
                    if (!inside(x, y)) {
                        continue;
                    }
                    const hit = document.elementFromPoint(x, y);
                    if (hit !== bar && !dots.contains(hit)) {
                        other.add(hit ? hit.id || hit.localName : 'nothing');
                    }
                }
            }
            return { other: [...other], promptWidth: document.getElementById('textInput').offsetWidth };
        });
        assert.deepEqual(await spots(), { other: [], promptWidth: 0 });
        await p.page.mouse.click(30, 30);
        assert.equal((await p.windowCalls('startDragging')).length, 1);
        await p.page.keyboard.type('hello');
        await p.page.keyboard.press('Enter');

        await onDots(p, [['down', 0, 0], ['up', 0, 0]]);
        await p.tick(300);
        assert.equal(await p.evaluate(() => document.activeElement.id), 'textInput');
        await onDots(p, [['down', 0, 0], ['up', 0, 0]]);
        assert.deepEqual(await spots(), { other: [], promptWidth: 0 });
        // The prompt had the focus when the bar collapsed: keys now reach nothing.
        await p.page.keyboard.type('hello');
        await p.page.keyboard.press('Enter');
        await p.page.mouse.click(30, 30);
        await p.page.keyboard.type('again');
        await p.page.keyboard.press('Enter');
        await p.tick(1000);
        assert.deepEqual(await p.invokes('send_chat_message'), []);
        assert.equal(await p.evaluate(() => document.getElementById('textInput').value), '');
        await p.close();
    });

// The window's height for a prompt grown to `content` px: the bar 20 px down, its border, the prompt's
// padding around its content, the line of buttons under it (40 px and 5 px below) and the border again.
const grownHeight = (content) => 20 + 2 + 15 + content + 15 + 40 + 5 + 2;

test('the prompt grows past 40 characters or one line, and the window grows with it', async () => {
    const p = await openMain();
    // Typed before expanding: the prompt takes its height 300 ms after the expansion, with the focus.
    await p.evaluate(() => {
        document.getElementById('textInput').value = 'first\nsecond';
        window.toggleExpansion();
    });
    await p.tick(299);
    assert.equal(await p.evaluate(() => document.getElementById('textInput').style.height), '');
    await p.tick(1);
    assert.equal(await p.evaluate(() => document.activeElement.id), 'textInput');
    assert.equal(await p.evaluate(() => document.getElementById('textInput').style.height), '40px');
    await p.tick(50);
    assert.deepEqual(await sizes(p), [[560, 80], [560, grownHeight(40)]]);

    const type = async (text) => {
        const before = (await sizes(p)).length;
        await p.evaluate((value) => {
            const input = document.getElementById('textInput');
            input.value = value;
            input.dispatchEvent(new Event('input', { bubbles: true }));
        }, text);
        const prompt = await p.evaluate(() => {
            const input = document.getElementById('textInput');
            const style = getComputedStyle(input);
            return { height: input.style.height, overflow: input.style.overflowY,
                     content: input.scrollHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom) };
        });
        await p.tick(49);
        const early = (await sizes(p)).slice(before);
        await p.tick(1);
        return { prompt, early, resized: (await sizes(p)).slice(before) };
    };

    // 40 wide letters wrap, yet stay one 20 px line: the rule counts characters.
    let r = await type('W'.repeat(40));
    assert.deepEqual([r.prompt.height, r.prompt.overflow, r.resized], ['20px', 'hidden', [[560, 80]]],
                     'shrinking from two lines gives the window back its size');
    r = await type('W'.repeat(40));
    assert.deepEqual(r.resized, [], 'a short prompt does not resize the window');

    for (const text of ['W'.repeat(41), 'a\nb', Array(8).fill('line').join('\n')]) {
        r = await type(text);
        assert.equal(r.prompt.height, `${r.prompt.content}px`, JSON.stringify(text));
        assert.ok(r.prompt.content > 20);
        assert.equal(r.prompt.overflow, 'hidden');
        assert.deepEqual(r.early, []);
        const [right, bottom] = await contentCorner(p);
        assert.deepEqual(r.resized, [[560, Math.max(80, Math.ceil(bottom))]], JSON.stringify(text));
        assert.ok(right <= 560);
    }
    assert.deepEqual(await lastSize(p), [560, grownHeight(160)]);

    // Beyond ten lines the prompt stops at 240 px and scrolls.
    r = await type('line\n'.repeat(30));
    assert.deepEqual([r.prompt.height, r.prompt.overflow], ['240px', 'auto']);
    assert.deepEqual(r.resized, [[560, grownHeight(240)]]);
    await p.close();
});

test('a prompt of several lines takes the bar\'s width and stays inside its border, the buttons under it',
    async () => {
        const p = await openMain();
        await p.evaluate(() => window.toggleExpansion());
        await p.tick(300);
        const layout = (value) => p.evaluate((text) => {
            const input = document.getElementById('textInput');
            input.value = text;
            input.dispatchEvent(new Event('input', { bubbles: true }));
            const bar = document.getElementById('inputContainer').getBoundingClientRect();
            const prompt = input.getBoundingClientRect();
            const buttons = ['micBtn', 'voiceModeBtn', 'logoutBtnSimple']
                .map((id) => document.getElementById(id).getBoundingClientRect());
            const style = getComputedStyle(input);
            return {
                // The room for the text: the bar's 500 px less the room kept beside it (the dots' 50 px
                // at the left, 50 px at the right).
                textWidth: Math.round(input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)),
                inside: prompt.left >= bar.left && prompt.right <= bar.right && prompt.top >= bar.top &&
                    prompt.bottom <= bar.bottom,
                buttonsUnder: buttons.every((b) => b.top >= prompt.bottom && b.bottom <= bar.bottom - 2 &&
                    b.right <= bar.right - 2),
                fits: input.scrollWidth <= input.clientWidth,
            };
        }, value);
        const one = await layout('short');
        assert.equal(one.textWidth, 500 - 3 * 45 - 100, 'one line shares the row with the three buttons');
        for (const text of [Array(6).fill('a line of the prompt').join('\n'), 'word '.repeat(200),
            'x'.repeat(600)]) {
            assert.deepEqual(await layout(text), { textWidth: 400, inside: true, buttonsUnder: true, fits: true },
                text.slice(0, 20));
        }
        assert.equal(await p.evaluate(() => document.getElementById('textInput').style.height), '240px');
        await p.close();
    });

test('the window also takes the bar\'s size once its animation ends', async () => {
    const p = await openMain({ animated: true });
    const settled = () => p.waitFor(() => !document.getAnimations().some((a) => a instanceof CSSTransition));

    await p.evaluate(() => window.toggleExpansion());
    await settled();
    await waitForLastSize(p, [560, 80]);

    await p.evaluate(() => {
        const input = document.getElementById('textInput');
        input.value = 'one\ntwo\nthree';
        input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await p.tick(50);
    await settled();
    const [, bottom] = await contentCorner(p);
    assert.equal(bottom, grownHeight(60));
    await waitForLastSize(p, [560, bottom]);

    // Collapsing starts from the wide bar; the window follows the bubble down to its own size.
    await p.evaluate(() => window.toggleExpansion());
    await settled();
    await waitForLastSize(p, [120, 80]);
    await p.close();
});

// [case, page options, time to run, commands called in order]
const SESSION = [
    ['a session that is no longer valid signs out and returns to login',
        { answers: { validate_session: { value: false } } }, 3000,
        ['validate_session', 'logout_user', 'restart_to_login']],
    ['a valid session stays', { answers: { validate_session: { value: true } } }, 3000, ['validate_session']],
    ['a refused logout leaves the main window',
        { answers: { validate_session: { value: false }, logout_user: { reject: 'Failed to save config: denied' } } },
        3000, ['validate_session', 'logout_user']],
    ['a refused check changes nothing', { answers: { validate_session: { reject: 'Failed to load config: x' } } },
        3000, ['validate_session']],
    ['no script API after 50 checks: no check', { shell: false }, 3000 + 5000, []],
];

test('the session check 3 s after start-up', async () => {
    for (const [name, options, time, expected] of SESSION) {
        const p = await openMain(options);
        await p.tick(2999);
        assert.deepEqual(await p.invokes(), [], name);
        await p.tick(time - 2999);
        assert.deepEqual((await p.invokes()).map((c) => c.name), expected, name);
        assert.deepEqual(await sizes(p), [], name);
        await p.close();
    }

    // The script API arriving late, within the wait.
    const p = await openMain({ shell: false, answers: { validate_session: { value: false } } });
    await p.tick(3000);
    await p.installShell();
    await p.tick(100);
    await p.waitForInvokes('restart_to_login');
    assert.deepEqual((await p.invokes()).map((c) => c.name), ['validate_session', 'logout_user', 'restart_to_login']);
    await p.close();
});

// [case, how the user logs out, answers, commands called in order]
const LOGOUT = [
    ['the bar\'s logout button', '#logoutBtnSimple', {}, ['logout_user', 'restart_to_login']],
    ['the panel\'s logout control', '#logoutBtn', {}, ['logout_user', 'restart_to_login']],
    ['forceLogout', 'forceLogout', {}, ['logout_user', 'restart_to_login']],
    ['a refused logout stops before the login window', '#logoutBtnSimple',
        { logout_user: { reject: 'Failed to load config: denied' } }, ['logout_user']],
    ['a refused window switch is only written down', 'forceLogout',
        { restart_to_login: { reject: 'a window with the label login exists' } }, ['logout_user', 'restart_to_login']],
];

test('logout: both controls and forceLogout sign out, then return to login', async () => {
    for (const [name, how, answers, expected] of LOGOUT) {
        const p = await openMain({ answers });
        await p.evaluate(() => {
            window.toggleExpansion();
            document.getElementById('responseArea').classList.add('active');
        });
        if (how === 'forceLogout') {
            await p.evaluate(() => window.forceLogout());
        } else {
            await p.page.click(how);
        }
        await p.waitForInvokes(expected.at(-1));
        if (Object.keys(answers).length > 0) {
            await waitForConsole(p, 'error', 'Logout failed');
        }
        assert.deepEqual((await p.invokes()).map((c) => c.name), expected, name);
        await p.close();
    }

    // Without the script API the controls do nothing.
    const p = await openMain({ shell: false });
    await p.evaluate(() => window.toggleExpansion());
    await p.page.click('#logoutBtnSimple');
    await p.evaluate(() => window.forceLogout());
    assert.deepEqual(await p.evaluate(() => window.__shellDouble.calls), []);
    await p.close();
});

test('the start-up hooks of the page\'s other scripts run at 4 s and 5 s, the stop step on collapsing',
    async () => {
        const p = await openMain();
        await p.evaluate(() => {
            window.hookCalls = [];
            for (const name of ['loadAvailableVoices', 'initNotifications', 'stopRecording']) {
                window.ZelkMain[name] = (...args) => window.hookCalls.push([name, ...args]);
            }
        });
        const calls = () => p.evaluate(() => window.hookCalls);
        await p.tick(3999);
        assert.deepEqual(await calls(), []);
        await p.tick(1);
        assert.deepEqual(await calls(), [['loadAvailableVoices']]);
        await p.tick(999);
        assert.equal((await calls()).length, 1);
        await p.tick(1);
        assert.deepEqual(await calls(), [['loadAvailableVoices'], ['initNotifications']]);
        await p.evaluate(() => {
            window.toggleExpansion();
            window.toggleExpansion();
        });
        assert.deepEqual((await calls()).at(-1), ['stopRecording', 'collapse']);
        await p.tick(60000);
        assert.equal((await calls()).length, 3);
        await p.close();
    });
