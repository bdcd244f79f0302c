// The shell's script API: one global object, window.__SHELL__, present before any script of the page runs.
//   core.invoke(name, args)   -> Promise: resolves with the decoded JSON value, rejects with the bare error text
//   event.listen(name, fn)    -> Promise of an unlisten function; fn receives { event, payload }
//   event.emit(name, payload) -> Promise
//   window.getCurrentWindow() -> the page's own window: setSize(w, h), startDragging(), toggleMaximize(),
//                                hide(), show(), setFocus(), close(), center(), isVisible(), innerSize(), ...
// Built-in operations travel as "shell:<group>.<operation>"; the native side checks them against the grants.
(function () {
    'use strict';
    if (window.__SHELL__ && window.__SHELL__.core) {
        return;
    }
    var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__shell;
    // The window's bridge key, handed over once by the native side right after this script. Every call
    // carries it: the native side answers only calls that carry it, so a frame inside the page, which
    // never receives this script, cannot use the channel on its own.
    var bridgeKey = '';

    function errorText(e) {
        if (typeof e === 'string') {
            return e;
        }
        return String((e && e.message) || e);
    }

    function encodeCall(name, args) {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
            var bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
                                                    : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
            var binary = '';
            for (var i = 0; i < bytes.length; i += 0x8000) {
                binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
            }
            return JSON.stringify({ key: bridgeKey, name: String(name), bytes: btoa(binary) });
        }
        // Arguments with long strings go as they are, so the strings are not escaped here and parsed again
        // on the native side; only a plain object of plain values qualifies, which reads the same either way.
        if (carriesLongStrings(args)) {
            return { key: bridgeKey, name: String(name), args: args };
        }
        return JSON.stringify({ key: bridgeKey, name: String(name), args: args === undefined ? null : args });
    }

    function carriesLongStrings(args) {
        if (!args || typeof args !== 'object' || Object.getPrototypeOf(args) !== Object.prototype) {
            return false;
        }
        var total = 0;
        for (var key in args) {
            if (!Object.prototype.hasOwnProperty.call(args, key)) {
                continue;
            }
            var value = args[key];
            var type = typeof value;
            if (type === 'string') {
                total += value.length;
            } else if (value !== null && type !== 'boolean' && !(type === 'number' && isFinite(value))) {
                return false;
            }
        }
        return total >= 65536;
    }

    function invoke(name, args) {
        return new Promise(function (resolve, reject) {
            if (!channel) {
                reject('The native bridge is not available');
                return;
            }
            var message;
            try {
                message = encodeCall(name, args);
            } catch (e) {
                reject(errorText(e));
                return;
            }
            // The answer is a value's JSON text, "!" and the error text, or a large value as it is in {v}.
            channel.postMessage(message).then(function (text) {
                if (typeof text !== 'string') {
                    resolve(text.v);
                    return;
                }
                if (text.charCodeAt(0) === 33) {
                    reject(text.slice(1));
                    return;
                }
                var value;
                try {
                    value = JSON.parse(text);
                } catch (e) {
                    reject(errorText(e));
                    return;
                }
                resolve(value);
            }, function (e) {
                reject(errorText(e));
            });
        });
    }

    var listeners = Object.create(null);
    var nextListener = 1;
    // Counts the changes of the listeners, so that a run of events looks its handlers up again only after
    // one of them listened or unlistened.
    var listenerChanges = 0;

    function listen(name, handler) {
        var id = nextListener++;
        (listeners[name] = listeners[name] || new Map()).set(id, handler);
        listenerChanges++;
        return Promise.resolve(function unlisten() {
            if (listeners[name] && listeners[name].delete(id)) {
                listenerChanges++;
            }
        });
    }

    // Called by the native side with an event name and the payloads of a run of events of that name, in
    // the order they were emitted. Each event goes to the handlers there were when it came up.
    function deliverAll(name, payloads) {
        var handlers = null;
        var seen = -1;
        for (var i = 0; i < payloads.length; i++) {
            if (seen !== listenerChanges) {
                seen = listenerChanges;
                handlers = listeners[name] ? Array.from(listeners[name].values()) : [];
            }
            deliver(name, payloads[i], handlers);
        }
    }

    function deliver(name, payload, handlers) {
        if (handlers.length === 0) {
            return;
        }
        var event = { event: name, payload: payload };
        for (var i = 0; i < handlers.length; i++) {
            try {
                handlers[i](event);
            } catch (e) {
                console.error(e);
            }
        }
    }

    function windowOp(op, args) {
        return invoke('shell:window.' + op, args || {});
    }

    var currentWindow = {
        get label() {
            return shell.__label;
        },
        setSize: function (width, height) {
            if (typeof width === 'object' && width !== null) {
                height = width.height;
                width = width.width;
            }
            return windowOp('set_size', { width: width, height: height });
        },
        setPosition: function (x, y) {
            return windowOp('set_position', { x: x, y: y });
        },
        startDragging: function () { return windowOp('start_dragging'); },
        toggleMaximize: function () { return windowOp('toggle_maximize'); },
        hide: function () { return windowOp('hide'); },
        show: function () { return windowOp('show'); },
        setFocus: function () { return windowOp('set_focus'); },
        close: function () { return windowOp('close'); },
        center: function () { return windowOp('center'); },
        isVisible: function () { return windowOp('is_visible'); },
        isMaximized: function () { return windowOp('is_maximized'); },
        innerSize: function () { return windowOp('inner_size'); },
        outerSize: function () { return windowOp('outer_size'); },
        innerPosition: function () { return windowOp('inner_position'); },
        outerPosition: function () { return windowOp('outer_position'); },
        scaleFactor: function () { return windowOp('scale_factor'); },
        title: function () { return windowOp('title'); }
    };

    var shell = {
        core: { invoke: invoke },
        event: {
            listen: listen,
            emit: function (name, payload) {
                return invoke('shell:event.emit', { event: name, payload: payload === undefined ? null : payload });
            }
        },
        window: { getCurrentWindow: function () { return currentWindow; } },
        settings: {},
        __label: '',
        __setBridgeKey: function (key) {
            if (!bridgeKey) {
                bridgeKey = String(key);
            }
            delete shell.__setBridgeKey;
        },
        __deliver: deliverAll
    };
    Object.defineProperty(window, '__SHELL__', { value: shell, writable: false, configurable: false });

    // Drag regions: a primary press on the marked element itself (not on a child) moves the window; a double
    // click toggles the maximised state.
    document.addEventListener('mousedown', function (e) {
        if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-shell-drag-region')) {
            return;
        }
        e.preventDefault();
        var op = e.detail === 2 ? 'toggle_maximize' : 'start_dragging';
        windowOp(op).catch(function (error) {
            console.warn(error);
        });
    }, true);
})();
