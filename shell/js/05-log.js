// Logging from the page. Adds window.__SHELL__.log only when the shell's script API is present.
(function () {
    'use strict';
    var shell = window.__SHELL__;
    if (!shell || shell.log) {
        return;
    }
    function call(op, args) {
        return shell.core.invoke('shell:log.' + op, args || {});
    }
    shell.log = {
        trace: function (message) { return call('log', { level: 'trace', message: String(message) }); },
        debug: function (message) { return call('log', { level: 'debug', message: String(message) }); },
        info: function (message) { return call('log', { level: 'info', message: String(message) }); },
        warn: function (message) { return call('log', { level: 'warn', message: String(message) }); },
        error: function (message) { return call('log', { level: 'error', message: String(message) }); }
    };
})();
