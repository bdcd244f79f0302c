// The shell's own handling of drag regions (shell/js/01-core.js), run in the browser over a recording stand-in
// of the native channel: which window operations the presses, moves and releases of a double click ask for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { usePages } from './harness.mjs';

const pages = usePages();
const CORE = readFileSync(new URL('../../shell/js/01-core.js', import.meta.url), 'utf8');

// A page with the shell's script over a channel that records each call's name and answers null, and a drag
// region (#bar) holding a child that is not one (#child).
async function openShell() {
    const p = await pages.openScripts([], { shell: false });
    await p.evaluate(() => {
        window.shellCalls = [];
        window.webkit = { messageHandlers: { __shell: { postMessage(message) {
            window.shellCalls.push(JSON.parse(message).name);
            return Promise.resolve('null');
        } } } };
        document.body.innerHTML = '<div id="bar" data-shell-drag-region style="height:60px">' +
            '<span id="child" style="display:inline-block;width:20px;height:20px"></span></div>';
    });
    // Given as an expression, so that the page's content-security policy, which lets no script text be
    // evaluated, does not stand in the way.
    await p.page.evaluate(CORE);
    return p;
}

// Each step: [event, target id, detail, x, y, buttons held]; 100, 30 is the point of every press.
const press = (detail, target = 'bar') => ['mousedown', target, detail, 100, 30, 1];
const release = (detail, x = 100, y = 30) => ['mouseup', 'bar', detail, x, y, 0];
const move = (x, y) => ['mousemove', 'bar', 0, x, y, 1];

const CASES = [
    ['a press moves the window', [press(1), release(1)], ['start_dragging']],
    ['a double click toggles the maximised state at its second release, not at its press',
        [press(1), release(1), press(2)], ['start_dragging']],
    ['... and at the release it does', [press(1), release(1), press(2), release(2)],
        ['start_dragging', 'toggle_maximize']],
    ['a second release elsewhere toggles nothing', [press(1), release(1), press(2), release(2, 103, 30)],
        ['start_dragging']],
    ['a move while the second press is held drags instead', [press(1), release(1), press(2), move(104, 31),
        release(2, 104, 31)], ['start_dragging', 'start_dragging']],
    ['a move back to the press point still counts as moved', [press(1), release(1), press(2), move(101, 30),
        move(100, 30), release(2)], ['start_dragging', 'start_dragging']],
    ['a child of the region is no drag region', [press(1, 'child'), release(1), press(2, 'child'), release(2)], []],
    ['a release with no second press before it toggles nothing', [release(2)], []],
];

test('a double click on a drag region toggles maximise at its second release, only where it was pressed',
    async () => {
        const p = await openShell();
        for (const [label, steps, expected] of CASES) {
            const calls = await p.evaluate((list) => {
                window.shellCalls = [];
                for (const [type, id, detail, x, y, buttons] of list) {
                    document.getElementById(id).dispatchEvent(new MouseEvent(type, {
                        bubbles: true, cancelable: true, button: 0, buttons, detail,
                        clientX: x, clientY: y, screenX: x, screenY: y,
                    }));
                }
                return window.shellCalls;
            }, steps);
            assert.deepEqual(calls, expected.map((op) => `shell:window.${op}`), label);
        }
        await p.close();
    });
