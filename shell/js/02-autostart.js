// Start at login. Adds window.__SHELL__.autostart only when the shell's script API is present.
(function () {
    'use strict';
    var shell = window.__SHELL__;
    if (!shell || shell.autostart) {
        return;
    }
    function call(op, args) {
        return shell.core.invoke('shell:autostart.' + op, args || {});
    }
    shell.autostart = {
        enable: function () { return call('enable'); },
        disable: function () { return call('disable'); },
        isEnabled: function () { return call('is_enabled'); }
    };
})();
