// Desktop notifications (no native side answers these). Adds window.__SHELL__.notification only when the shell's script API is present.
(function () {
    'use strict';
    var shell = window.__SHELL__;
    if (!shell || shell.notification) {
        return;
    }
    function call(op, args) {
        return shell.core.invoke('shell:notification.' + op, args || {});
    }
    shell.notification = {
        isPermissionGranted: function () { return call('is_permission_granted'); },
        requestPermission: function () { return call('request_permission'); },
        sendNotification: function (options) { return call('notify', { options: options }); }
    };
})();
