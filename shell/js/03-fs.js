// Scoped file access. Adds window.__SHELL__.fs only when the shell's script API is present.
(function () {
    'use strict';
    var shell = window.__SHELL__;
    if (!shell || shell.fs) {
        return;
    }
    function call(op, args) {
        return shell.core.invoke('shell:fs.' + op, args || {});
    }
    shell.fs = {
        exists: function (path) { return call('exists', { path: path }); },
        mkdir: function (path, options) { return call('mkdir', { path: path, options: options || {} }); },
        readDir: function (path) { return call('read_dir', { path: path }); },
        readFile: function (path) { return call('read_file', { path: path }); },
        readTextFile: function (path) { return call('read_text_file', { path: path }); },
        readTextFileLines: function (path) { return call('read_text_file_lines', { path: path }); },
        writeFile: function (path, data) { return call('write_file', { path: path, data: Array.from(data || []) }); },
        writeTextFile: function (path, text) { return call('write_text_file', { path: path, text: String(text) }); },
        remove: function (path) { return call('remove', { path: path }); },
        rename: function (from, to) { return call('rename', { from: from, to: to }); },
        copyFile: function (from, to) { return call('copy_file', { from: from, to: to }); }
    };
})();
