// Errors of the page reach the shell's log: every console.error line, uncaught exceptions (script errors
// included) and unhandled promise rejections. They are sent as text to the native side, through the script
// API's bridge (shell/js/01-core.js), which writes one error record per message. Runs before every other
// script of the page, so its listeners come first.
(function () {
    'use strict';

    function describe(value) {
        if (typeof value === 'string') {
            return value;
        }
        if (value instanceof Error) {
            return value.stack && value.stack.indexOf(value.message) >= 0 ? String(value.stack)
                                                                          : value.name + ': ' + value.message;
        }
        try {
            var json = JSON.stringify(value);
            return json === undefined ? String(value) : json;
        } catch (e) {
            return String(value);
        }
    }

    function report(text) {
        try {
            var shell = window.__SHELL__;
            if (shell && typeof shell.__reportError === 'function') {
                shell.__reportError(String(text));
            }
        } catch (e) {
            // Nothing more can be done for a message that cannot be sent.
        }
    }

    var consoleError = console.error;
    console.error = function () {
        report('console.error: ' + Array.prototype.map.call(arguments, describe).join(' '));
        return consoleError.apply(console, arguments);
    };

    window.addEventListener('error', function (event) {
        var where = event.filename ? ' (' + event.filename + ':' + event.lineno + ':' + event.colno + ')' : '';
        report('Uncaught ' + (event.error !== undefined && event.error !== null ? describe(event.error)
                                                                                : event.message) + where);
    });

    window.addEventListener('unhandledrejection', function (event) {
        report('Unhandled promise rejection: ' + describe(event.reason));
    });
})();
