// A stand-in for the shell's script API (window.__SHELL__), put into the page before any page script runs.
// It records every call the page makes and answers as the test says. The harness (harness.mjs) installs it
// with its options in window.__SHELL_DOUBLE_OPTIONS__ and drives it through window.__shellDouble.
//
// Answers, per command name (core.invoke) or per window operation ("window.hide", "window.close", ...):
//   { value: V }          resolve with V
//   { reject: 'text' }    reject with the bare string, as the real bridge does
//   { pending: true }     stay pending until the test settles the call (harness: settle())
//   [ a, b, ... ]         one answer per call in turn; the last one repeats
// A name without an answer resolves with null.
(function () {
    'use strict';
    var options = window.__SHELL_DOUBLE_OPTIONS__ || {};
    var answers = Object.assign({}, options.answers || {});
    var used = Object.create(null);
    var calls = [];
    var pending = [];
    var listeners = Object.create(null);

    function copy(value) {
        if (value === undefined) {
            return undefined;
        }
        try {
            return JSON.parse(JSON.stringify(value));
        } catch (e) {
            return String(value);
        }
    }

    function answerFor(key) {
        var spec = answers[key];
        if (Array.isArray(spec)) {
            var n = used[key] || 0;
            used[key] = n + 1;
            spec = spec[Math.min(n, spec.length - 1)];
        }
        return spec || { value: null };
    }

    function answer(key, call) {
        var spec = answerFor(key);
        if (spec.pending) {
            return new Promise(function (resolve, reject) {
                pending.push({ index: call.index, key: key, resolve: resolve, reject: reject });
            });
        }
        if (Object.prototype.hasOwnProperty.call(spec, 'reject')) {
            return Promise.reject(spec.reject);
        }
        return Promise.resolve(copy(spec.value));
    }

    function record(entry) {
        entry.index = calls.length;
        calls.push(entry);
        return entry;
    }

    function invoke(name, args) {
        var call = record({ api: 'invoke', name: String(name), args: copy(args) });
        return answer(String(name), call);
    }

    function windowOp(op) {
        return function () {
            var call = record({ api: 'window', name: op, args: copy(Array.prototype.slice.call(arguments)) });
            return answer('window.' + op, call);
        };
    }

    var currentWindow = {
        label: options.label || '',
        setSize: windowOp('setSize'),
        startDragging: windowOp('startDragging'),
        toggleMaximize: windowOp('toggleMaximize'),
        hide: windowOp('hide'),
        show: windowOp('show'),
        setFocus: windowOp('setFocus'),
        close: windowOp('close')
    };

    // Fills in the script API; a page that made an empty placeholder object before keeps that object.
    function install() {
        if (window.__SHELL__ && window.__SHELL__.core) {
            return;
        }
        var shell = window.__SHELL__ || (window.__SHELL__ = {});
        Object.assign(shell, {
            core: { invoke: invoke },
            event: {
                listen: function (name, handler) {
                    record({ api: 'listen', name: String(name) });
                    (listeners[name] = listeners[name] || []).push(handler);
                    return Promise.resolve(function unlisten() {
                        var list = listeners[name] || [];
                        var at = list.indexOf(handler);
                        if (at >= 0) {
                            list.splice(at, 1);
                        }
                    });
                }
            },
            window: {
                getCurrentWindow: function () {
                    return currentWindow;
                }
            },
            settings: copy(options.settings || {})
        });
    }

    // The shell's drag regions, as the real shell handles them in its own script: a primary press on the
    // marked element itself starts a drag; a double click toggles the maximised state at its second release
    // when the pointer has not moved since that press, and a move while pressed drags instead.
    var secondPress = null;
    document.addEventListener('mousedown', function (e) {
        secondPress = null;
        if (!window.__SHELL__ || e.button !== 0 || !(e.target instanceof Element) ||
            !e.target.hasAttribute('data-shell-drag-region')) {
            return;
        }
        e.preventDefault();
        if (e.detail === 2) {
            secondPress = { x: e.screenX, y: e.screenY };
        } else {
            currentWindow.startDragging().catch(function () {});
        }
    }, true);
    document.addEventListener('mousemove', function (e) {
        if (secondPress && (e.buttons & 1) && (e.screenX !== secondPress.x || e.screenY !== secondPress.y)) {
            secondPress = null;
            currentWindow.startDragging().catch(function () {});
        }
    }, true);
    document.addEventListener('mouseup', function (e) {
        var press = secondPress;
        secondPress = null;
        if (press && e.button === 0 && e.detail === 2 && e.screenX === press.x && e.screenY === press.y) {
            currentWindow.toggleMaximize().catch(function () {});
        }
    }, true);

    window.__shellDouble = {
        calls: calls,
        install: install,
        setAnswer: function (key, spec) {
            answers[key] = spec;
            delete used[key];
        },
        // Settles the oldest pending call of `key` (or the call with that index); false when there is none.
        settle: function (which, outcome) {
            var at = pending.findIndex(function (p) {
                return typeof which === 'number' ? p.index === which : p.key === which;
            });
            if (at < 0) {
                return false;
            }
            var p = pending.splice(at, 1)[0];
            if (Object.prototype.hasOwnProperty.call(outcome, 'reject')) {
                p.reject(outcome.reject);
            } else {
                p.resolve(copy(outcome.value));
            }
            return true;
        },
        pendingCount: function () {
            return pending.length;
        },
        emit: function (name, payload) {
            (listeners[name] || []).slice().forEach(function (handler) {
                handler({ event: name, payload: payload });
            });
            return (listeners[name] || []).length;
        }
    };

    if (options.shell !== false) {
        install();
    }
})();
