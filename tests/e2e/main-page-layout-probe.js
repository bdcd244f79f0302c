// Drives a page (served with this script after its own ones) through the states whose layout the engine
// decides, and measures each. The main page: a prompt of six long lines at its largest, a running dictation,
// an e-mail with a long address and a reply box whose draft failed, an answer in lines. The notification
// page: its reply box once the draft failed. At each state it calls "shot" with its measures and goes on
// once the test has taken the window's picture.
'use strict';

(function () {
    const shell = window.__SHELL__;
    const main = window.ZelkMain;

    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    // Resolves once no transition or animation of the page runs (the bar's and the prompt's sizes, the
    // panel's slide-in), and the engine has drawn the result.
    async function settled() {
        await pause(50);
        while (document.getAnimations().some((a) => a.playState === 'running' &&
            !(a instanceof CSSAnimation && a.effect && a.effect.getComputedTiming().iterations === Infinity))) {
            await pause(50);
        }
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    }
    const fits = (node) => node.scrollWidth <= node.clientWidth;
    const inside = (inner, outer) => {
        const a = inner.getBoundingClientRect();
        const b = outer.getBoundingClientRect();
        return a.left >= b.left && a.right <= b.right && a.top >= b.top && a.bottom <= b.bottom;
    };
    // Whether a text box's placeholder fits on one line of its content box.
    function placeholderFits(box) {
        const style = getComputedStyle(box);
        const context = document.createElement('canvas').getContext('2d');
        context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const room = box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return context.measureText(box.placeholder).width <= room;
    }
    // The lines that hold text in an element, by the tops of the text's boxes.
    function textLines(node) {
        const tops = new Set();
        const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
        for (let text = walker.nextNode(); text; text = walker.nextNode()) {
            const range = document.createRange();
            range.selectNodeContents(text);
            for (const r of range.getClientRects()) {
                if (r.width > 0) {
                    tops.add(Math.round(r.top));
                }
            }
        }
        return tops.size;
    }
    // Points of the window and their colours once the state is drawn: the left border of the bar and of the
    // panel when shown, white 30 px above their bottom (below the top corner of the bubble, above the bottom
    // one), and any points the state adds.
    function borderPoints() {
        return ['inputContainer', 'responseArea'].map((id) => document.getElementById(id))
            .filter((node) => node && node.offsetParent !== null)
            .map((node) => {
                const box = node.getBoundingClientRect();
                return [Math.round(box.left + 1), Math.round(box.bottom - 30), 255, 255, 255];
            });
    }
    const shot = (name, facts, more = []) =>
        shell.core.invoke('shot', { name, facts, drawn: main ? borderPoints().concat(more) : [] });

    async function runNotification() {
        const box = document.getElementById('replyInput');
        while (box.placeholder !== 'AI draft failed — type manually...') {
            await pause(50);
        }
        await settled();
        await shot('webkit-notification-draft-failed.png', {
            placeholder: box.placeholder,
            placeholderFits: placeholderFits(box),
            pageFits: fits(document.body),
        });
    }

    async function run() {
        const el = main.el;
        main.toggleExpansion();
        await pause(400);
        await settled();

        // Six long lines: more than the prompt's ten lines of room, so it stands at its largest, scrolled to
        // its end as while typing.
        const prompt = el.textInput;
        prompt.value = Array.from({ length: 6 }, (_, i) =>
            `Line ${i + 1}: please prepare the quarterly offer for the customer, with the new prices and the ` +
            'contract, and send both by Friday').join('\n');
        prompt.dispatchEvent(new Event('input', { bubbles: true }));
        prompt.focus();
        prompt.setSelectionRange(prompt.value.length, prompt.value.length);
        prompt.scrollTop = prompt.scrollHeight;
        await pause(100);
        await settled();
        await shot('webkit-main-prompt.png', {
            promptHeight: prompt.getBoundingClientRect().height,
            scrolls: prompt.scrollHeight > prompt.clientHeight,
            // With the scroll bar, which takes its room from the text.
            textWidth: prompt.offsetWidth - parseFloat(getComputedStyle(prompt).paddingLeft) -
                parseFloat(getComputedStyle(prompt).paddingRight),
            promptInsideBar: inside(prompt, el.inputContainer),
            promptFits: fits(prompt),
            buttonsInsideBar: [el.micBtn, el.voiceModeBtn, el.logoutBtnSimple].every((b) => inside(b, el.inputContainer)),
        });

        // A running dictation, as the dictation shows it once its connection opened.
        prompt.value = '';
        main.autoResize();
        el.stopVoiceBtn.style.display = '';
        el.stopVoiceBtn.classList.remove('hidden');
        el.micBtn.classList.add('recording');
        el.micBtn.textContent = 'stop';
        prompt.placeholder = 'Listening...';
        await pause(100);
        await settled();
        await shot('webkit-main-dictation.png', {
            stopFits: fits(el.stopVoiceBtn),
            micFits: fits(el.micBtn),
            stopInsideBar: inside(el.stopVoiceBtn, el.inputContainer),
        }, [(() => {
            // The stop button's red, just inside its left end.
            const box = el.stopVoiceBtn.getBoundingClientRect();
            return [Math.round(box.left + 8), Math.round(box.top + box.height / 2), 0xe7, 0x4c, 0x3c];
        })()]);
        el.stopVoiceBtn.style.display = 'none';
        el.stopVoiceBtn.classList.add('hidden');
        el.micBtn.classList.remove('recording');
        el.micBtn.textContent = 'mic';
        prompt.placeholder = 'Type or speak your message...';

        // An e-mail with a long address and subject, and a WhatsApp message whose draft fails.
        const url = `https://example.com/track/${'a1b2c3d4e5'.repeat(18)}`;
        main.handleEmailWsMessage({
            type: 'new_email',
            email: {
                from_name: 'Anna Schmidt', from_email: 'anna@example.com',
                subject: `Invoice ${'INV2026'.repeat(14)}`,
                body_text: `Hello,\nplease open ${url} to see the invoice.`,
            },
        });
        main.handleWhatsappWsMessage({
            type: 'new_message',
            message: { from_name: 'Tom Becker', from_phone: '+491512222333', body: 'Could you send me the offer?' },
        });
        while (!document.getElementById('reply_2') ||
               document.getElementById('reply_2').placeholder !== 'AI draft failed — type manually...') {
            await pause(50);
        }
        await pause(400);
        await settled();
        const cards = [...el.responseText.querySelectorAll('.notif-card, .notif-card *')]
            .filter((node) => node.localName !== 'br' && node.localName !== 'button');
        await shot('webkit-main-cards.png', {
            cards: el.responseText.querySelectorAll('.notif-card').length,
            cutOff: cards.filter((node) => !fits(node)).map((node) => node.className || node.localName),
            panelFits: fits(el.responseText) && fits(el.responseArea),
            emailMeta: el.responseText.querySelector('.notif-card:last-child .notif-meta')?.textContent ?? null,
            placeholder: document.getElementById('reply_2').placeholder,
            placeholderFits: placeholderFits(document.getElementById('reply_2')),
        });

        // An answer in plain text with its own line breaks.
        main.formatResponse('Here is a plan:\n1. Call Anna about the invoice\n2. Send Tom the offer\n3. Book the demo');
        await main.resizeWindow();
        await settled();
        const block = el.responseText.querySelector('.message-block');
        await shot('webkit-main-answer.png', { lines: textLines(block), fits: fits(block) });
    }

    (main ? run() : runNotification()).catch((error) => shell.core.invoke('shot', { name: 'failed', facts: { error: String(error) } }));
})();
