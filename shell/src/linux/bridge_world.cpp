/*
 * Assembles the JavaScript that carries calls between a page and the native side, from a fixed
 * head, three generated variables and a fixed tail. The head opens a function and leaves it early
 * when the native channel is missing; the tail closes it. In between, adopt picks the hub element,
 * onCall posts the key and the call text, and answer sends the reply back through the hub.
 * decode_page_call_text expects that same key in front of the text.
 */
#include "bridge_world.hpp"

#include <shell/script.hpp>

namespace shell::linux_detail {

namespace {

// Runs in the bridge's world at document start of the top frame. Everything it uses is its own world's,
// which page script cannot replace; what it reads of an event (data, lastEventId, relatedTarget) is the
// engine's.
constexpr std::string_view script_head = R"js((function () {
    'use strict';
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (!handlers || !handlers.__shell) {
        return;
    }
    var channel = handlers.__shell;
    var errors = handlers.__shell_console;
)js";

// An answer of =hello reaches the page as data "hello" with origin "=", while {"a":1} arrives
// whole with an empty origin; JSON text cannot start with "=" or "!", so the kinds never mix. In
// adopt the call listeners go on before __shell_ready is sent, and the hub listener goes on before
// __shell_ask, so a reply made during either dispatch is heard.
constexpr std::string_view script_tail = R"js(
    var hub = null;

    // One event carries every answer, filled in again for each: a new event for each answer costs the
    // engine an object and a wrapper in each world. An answer given while that event is on its way (none
    // is, today) gets an event of its own. The same event announces that the bridge is ready, so that the
    // page's side knows it.
    var answerEvent = new MessageEvent('__shell_answer');
    var answering = false;

    // The native side's answer is a value's JSON text, "=" and a string value, or "!" and an error's text.
    // The page's side gets the kind as the event's origin and the rest as its data, and so has nothing to
    // cut out of the text.
    function answer(id, text) {
        var kind = text.charAt(0);
        if (kind === '=' || kind === '!') {
            text = text.slice(1);
        } else {
            kind = '';
        }
        if (answering) {
            hub.dispatchEvent(new MessageEvent('__shell_answer', { data: text, origin: kind, lastEventId: id }));
            return;
        }
        answering = true;
        try {
            answerEvent.initMessageEvent('__shell_answer', false, false, text, kind, id);
            hub.dispatchEvent(answerEvent);
        } finally {
            answering = false;
        }
    }

    function onCall(event) {
        var id = event.lastEventId;
        var text = event.data;
        if (typeof text !== 'string') {
            answer(id, '!Invalid call: the message must be a text');
            return;
        }
        if (text.length > maxCallChars) {
            answer(id, '!Invalid call: the message is longer than ' + maxCallChars + ' characters');
            return;
        }
        channel.postMessage(key + text).then(function (reply) {
            answer(id, typeof reply === 'string' ? reply : '!Invalid answer');
        }, function (error) {
            answer(id, '!' + String((error && error.message) || error));
        });
    }

    function onError(event) {
        var text = event.data;
        if (errors && typeof text === 'string') {
            errors.postMessage(text.length > maxErrorChars ? text.slice(0, maxErrorChars) : text);
        }
    }

    // The first element announced is the hub; nothing announced later is looked at.
    function adopt(event) {
        var node = event.relatedTarget;
        if (hub || !(node instanceof Element) || node.isConnected) {
            return;
        }
        hub = node;
        document.removeEventListener('__shell_hub', adopt, true);
        hub.addEventListener('__shell_call', onCall);
        hub.addEventListener('__shell_error', onError);
        answerEvent.initMessageEvent('__shell_ready', false, false, null, '', '');
        hub.dispatchEvent(answerEvent);
    }

    document.addEventListener('__shell_hub', adopt, true);
    // When the page's side ran first, it waits to be asked.
    document.dispatchEvent(new Event('__shell_ask'));
})();
)js";

} // namespace

// The variables must stand between head and tail: there they are local to the function, and they
// are set before the tail's last line can trigger a call.
std::string bridge_world_script(std::string_view bridge_key) {
    std::string script(script_head);
    // to_js_string has to supply the quotes, as none are added here.
    script += "    var key = " + to_js_string(bridge_key) + ";\n";
    // Compared with the text's length in UTF-16 units, without the key; exactly 16777216 still
    // passes.
    script += "    var maxCallChars = " + std::to_string(max_call_chars) + ";\n";
    // Unlike a long call, a long error is cut, not refused: 5000 units become the first 4096.
    script += "    var maxErrorChars = " + std::to_string(max_page_error_chars) + ";\n";
    script += script_tail;
    return script;
}

} // namespace shell::linux_detail
