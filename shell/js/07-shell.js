// Child processes and the system opener. Adds window.__SHELL__.opener only when the shell's script API is present.
(function () {
    'use strict';
    var shell = window.__SHELL__;
    if (!shell || shell.opener) {
        return;
    }
    function call(op, args) {
        return shell.core.invoke('shell:opener.' + op, args || {});
    }
    shell.opener = {
        open: function (target) { return call('open', { path: String(target) }); },
        execute: function (program, args) { return call('execute', { program: program, args: args || [] }); },
        spawn: function (program, args) { return call('spawn', { program: program, args: args || [] }); },
        kill: function (pid) { return call('kill', { pid: pid }); }
    };
})();
