// The one way outside text (backend records, AI answers, notification frames, e-mail bodies) becomes markup
// in a page. b, br, p and i stay, without any attribute; script and style go together with their content;
// every other element is dropped and its text kept. Everything else a page shows from outside goes in as
// plain text.
//
// Built on DOMPurify (purify.min.js, loaded before this file), which parses with the browser's own HTML
// parser; nothing here looks at the markup by hand.
(function () {
    'use strict';

    // A private instance, so the rule cannot be changed by anyone else configuring the global one.
    var purifier = window.DOMPurify(window);
    purifier.setConfig({
        ALLOWED_TAGS: ['b', 'br', 'p', 'i'],
        ALLOWED_ATTR: [],
        // data-* and aria-* attributes would otherwise pass an empty ALLOWED_ATTR; a data attribute such as
        // the shell's drag-region marker must not come in from outside.
        ALLOW_DATA_ATTR: false,
        ALLOW_ARIA_ATTR: false,
        KEEP_CONTENT: true,
        // Parsed as the content of a body, so a leading title or similar is not moved into a head and lost.
        FORCE_BODY: true,
        // The library's default list also drops the text of title, svg, textarea, noscript and others; here
        // only script and style lose their content.
        FORBID_CONTENTS: ['script', 'style'],
        RETURN_DOM: false,
        RETURN_DOM_FRAGMENT: false,
        RETURN_TRUSTED_TYPE: false
    });

    // Elements whose content the parser keeps apart: a template's content lives in a fragment of its own, and
    // xmp, iframe, noembed, noframes, plaintext and noscript hold theirs as raw text (noscript only where
    // scripting runs; this parser builds elements from it). The library drops each of them with its text,
    // since a raw text that looks like markup is a known attack on it. Their text is put in their place first,
    // as one text node, which stays text whatever it looks like; script and style inside still go.
    var TEXT_ONLY = { template: 1, xmp: 1, iframe: 1, noembed: 1, noframes: 1, plaintext: 1, noscript: 1 };

    function textOf(node) {
        var copy = node.content ? node.content.cloneNode(true) : node.cloneNode(true);
        var dropped = copy.querySelectorAll('script, style');
        for (var i = 0; i < dropped.length; i++) {
            dropped[i].parentNode.removeChild(dropped[i]);
        }
        return copy.textContent;
    }

    purifier.addHook('uponSanitizeElement', function (node, data) {
        if (!TEXT_ONLY[data.tagName] || !node.parentNode) {
            return;
        }
        var text = textOf(node);
        while (node.firstChild) {
            node.removeChild(node.firstChild);
        }
        if (text !== '') {
            node.parentNode.insertBefore(node.ownerDocument.createTextNode(text), node.nextSibling);
        }
    });

    function sanitizeHtml(text) {
        if (text === null || text === undefined) {
            return '';
        }
        return purifier.sanitize(String(text));
    }

    window.sanitizeHtml = sanitizeHtml;
})();
