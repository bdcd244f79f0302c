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

    function sanitizeHtml(text) {
        if (text === null || text === undefined) {
            return '';
        }
        return purifier.sanitize(String(text));
    }

    window.sanitizeHtml = sanitizeHtml;
})();
