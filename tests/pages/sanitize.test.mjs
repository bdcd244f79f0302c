// The shared sanitiser (src/sanitize.js) in the browser: what it keeps, what it drops, and that nothing in
// its output can run or carry an attribute.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { usePages } from './harness.mjs';

const pages = usePages();

// The cases are shared with the same check in WebKitGTK (tests/e2e/pages_webkit_test.cpp).
const CASES = JSON.parse(readFileSync(new URL('./sanitize-cases.json', import.meta.url), 'utf8'))
    .groups.flatMap((g) => g.cases);

test('sanitizeHtml keeps b, br, p and i without attributes, drops script and style with their text, ' +
    'and keeps the text of every other element', async () => {
    const p = await pages.openScripts(['purify.min.js', 'sanitize.js']);
    const outputs = await p.evaluate((inputs) => inputs.map((s) => window.sanitizeHtml(s)),
        CASES.map(([input]) => input));
    const failures = CASES.map(([input, expected], i) => ({ input, expected, actual: outputs[i] }))
        .filter((c) => c.actual !== c.expected);
    assert.deepEqual(failures, []);
    await p.close();
});

test('sanitized markup put into the document runs nothing and carries no attribute', async () => {
    const p = await pages.openScripts(['purify.min.js', 'sanitize.js']);
    const result = await p.evaluate(() => {
        window.ran = [];
        const hostile = [
            '<img src=x onerror="window.ran.push(1)">',
            '<p onmouseover="window.ran.push(2)">p</p>',
            '<svg onload="window.ran.push(3)"></svg>',
            '<details open ontoggle="window.ran.push(4)">d</details>',
            '<math><mi xlink:href="javascript:window.ran.push(5)">m</mi></math>',
            '<noscript><p title="</noscript><img src=x onerror=window.ran.push(6)>"></noscript>',
            '<b><style><img src=x onerror=window.ran.push(7)></style></b>',
            '<form><math><mtext></form><form><mglyph><style></math><img src onerror=window.ran.push(8)>',
        ];
        const box = document.createElement('div');
        document.body.appendChild(box);
        box.innerHTML = hostile.map((h) => window.sanitizeHtml(h)).join('');
        const tags = new Set(Array.from(box.querySelectorAll('*'), (e) => e.localName));
        const attributes = Array.from(box.querySelectorAll('*'), (e) => e.attributes.length)
            .reduce((a, b) => a + b, 0);
        box.querySelectorAll('p').forEach((e) => e.dispatchEvent(new MouseEvent('mouseover')));
        return { tags: Array.from(tags).sort(), attributes };
    });
    // No element that could load or fire anything by itself is left (the tag list), and the ones left run
    // no handler when their events fire.
    assert.deepEqual(await p.evaluate(() => window.ran), []);
    assert.equal(result.attributes, 0);
    assert.ok(result.tags.every((t) => ['b', 'br', 'p', 'i'].includes(t)), result.tags.join(','));
    await p.close();
});

test('sanitizeHtml takes any value: null and undefined give empty text, numbers their digits', async () => {
    const p = await pages.openScripts(['purify.min.js', 'sanitize.js']);
    assert.deepEqual(await p.evaluate(() => [null, undefined, 42].map((v) => window.sanitizeHtml(v))),
        ['', '', '42']);
    // The rule cannot be widened from outside through the global DOMPurify.
    assert.equal(await p.evaluate(() => {
        window.DOMPurify.setConfig({ ALLOWED_TAGS: ['img', 'a'], ALLOWED_ATTR: ['onerror', 'href'] });
        return window.sanitizeHtml('<a href="x">a</a><img onerror="1">');
    }), 'a');
    await p.close();
});
