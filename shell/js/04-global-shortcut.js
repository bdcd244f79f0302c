// Global shortcuts. Adds window.__SHELL__.globalShortcut only when the shell's script API is present.
(function () {
    'use strict';
    var shell = window.__SHELL__;
    if (!shell || shell.globalShortcut) {
        return;
    }
    function call(op, args) {
        return shell.core.invoke('shell:global_shortcut.' + op, args || {});
    }
    shell.globalShortcut = {
        register: function (shortcut) { return call('register', { shortcut: shortcut }); },
        unregister: function (shortcut) { return call('unregister', { shortcut: shortcut }); },
        unregisterAll: function () { return call('unregister_all'); },
        isRegistered: function (shortcut) { return call('is_registered', { shortcut: shortcut }); }
    };
})();
