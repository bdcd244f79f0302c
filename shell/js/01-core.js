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
    // The channel to the native side is not in this world: a script of the bridge's own world, which page
    // script cannot enter, holds it and the window's key. Calls go to that script as events on the hub, an
    // element that only the two scripts ever hold, and the answers come back the same way.
    //
    // This script runs before any script of the page, and takes here everything it calls later with a
    // call's text, the hub or an answer, so that a page that replaces JSON.stringify, JSON.parse, the event
    // functions or their getters afterwards gets none of them.
    var uncurry = Function.prototype.bind.bind(Function.prototype.call);
    var stringify = JSON.stringify;
    var parse = JSON.parse;
    var PromiseRef = Promise;
    var MessageEventRef = MessageEvent;
    var defineProperty = Object.defineProperty;
    var dataGetter = Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'data').get;
    var idGetter = Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'lastEventId').get;
    var originGetter = Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'origin').get;
    var eventData = uncurry(dataGetter);
    var eventId = uncurry(idGetter);
    var eventOrigin = uncurry(originGetter);
    var maxValues = 100000;

    // The hub and the events that carry every call and answer also hold the functions a call needs as
    // their own properties, which no change to a prototype reaches either; a call through one costs the
    // engine less than one through the uncurried forms above, which remain for any other event.
    var hub = document.createElement('span');
    defineProperty(hub, '__send', { value: EventTarget.prototype.dispatchEvent });
    var ready = false;
    var pending = Object.create(null);
    var nextCall = 1;
    // The bridge's one answer event, as this world sees it: it comes first as the ready event.
    var answerEvent = null;
    hub.addEventListener('__shell_ready', function (event) {
        ready = true;
        if (answerEvent === null) {
            answerEvent = event;
            defineProperty(event, '__id', { get: idGetter });
            defineProperty(event, '__data', { get: dataGetter });
            defineProperty(event, '__kind', { get: originGetter });
        }
    });
    hub.addEventListener('__shell_answer', settle);
    function announce() {
        document.dispatchEvent(new MouseEvent('__shell_hub', { relatedTarget: hub }));
    }
    function onAsk() {
        announce();
        if (ready) {
            document.removeEventListener('__shell_ask', onAsk, true);
        }
    }
    announce();
    if (!ready) {
        document.addEventListener('__shell_ask', onAsk, true);
    }

    function errorText(e) {
        if (typeof e === 'string') {
            return e;
        }
        return String((e && e.message) || e);
    }

    // A call's JSON text, with the values counted as they are written: a value too large for one call (a
    // sparse array with a length of ten million, say) is refused here, after at most that many steps,
    // rather than written out in full.
    function encodeCall(name, args) {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
            var bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
                                                    : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
            var binary = '';
            for (var i = 0; i < bytes.length; i += 0x8000) {
                binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
            }
            return stringify({ name: String(name), bytes: btoa(binary) });
        }
        var call = { name: String(name), args: args === undefined ? null : args };
        // A string, number, boolean or null is one value, and has nothing to count.
        if (args === null || args === undefined || typeof args !== 'object' && typeof args !== 'function') {
            return stringify(call);
        }
        var values = 0;
        return stringify(call, function (key, value) {
            if (++values > maxValues + 3) {
                throw 'Invalid call: the message holds more than ' + maxValues + ' values';
            }
            return value;
        });
    }

    // An answer's kind is its event's origin: "=" for a string value, given as it is, "!" for an error's
    // text, and none for a value's JSON text.
    function settle(event) {
        var known = event === answerEvent;
        var id = known ? event.__id : eventId(event);
        var call = pending[id];
        if (!call) {
            return;
        }
        delete pending[id];
        var text = known ? event.__data : eventData(event);
        var kind = known ? event.__kind : eventOrigin(event);
        if (kind === '=') {
            call.resolve(text);
            return;
        }
        if (kind === '!') {
            call.reject(text);
            return;
        }
        var value;
        try {
            value = parse(text);
        } catch (e) {
            call.reject(errorText(e));
            return;
        }
        call.resolve(value);
    }

    function invoke(name, args) {
        return new PromiseRef(function (resolve, reject) {
            if (!ready) {
                reject('The native bridge is not available');
                return;
            }
            var text;
            try {
                text = encodeCall(name, args);
            } catch (e) {
                reject(errorText(e));
                return;
            }
            var id = '' + nextCall++;
            pending[id] = { resolve: resolve, reject: reject };
            send(text, id);
        });
    }

    // One event carries every call, filled in again for each: a new event for each call costs the engine
    // an object and a wrapper in each world. A call made while that event is on its way (none is, today)
    // gets an event of its own.
    var callEvent = new MessageEventRef('__shell_call');
    defineProperty(callEvent, '__fill', { value: MessageEvent.prototype.initMessageEvent });
    var sending = false;

    function send(text, id) {
        if (sending) {
            hub.__send(new MessageEventRef('__shell_call', { __proto__: null, data: text, lastEventId: id }));
            return;
        }
        sending = true;
        try {
            callEvent.__fill('__shell_call', false, false, text, '', id);
            hub.__send(callEvent);
        } finally {
            sending = false;
        }
    }

    // For the page-error script (00-console.js): one error's text to the native side's log.
    function reportError(text) {
        if (ready) {
            hub.__send(new MessageEventRef('__shell_error', { __proto__: null, data: '' + text }));
        }
    }

    var listeners = Object.create(null);
    // The handlers of each name as an array, as an event is delivered to them: made again only after a
    // listener came or went, not for every event of a busy stream.
    var handlerLists = Object.create(null);
    var nextListener = 1;
    // Counts the listeners' comings and goings, so that a run of events looks its list up again only
    // after one.
    var listenerChanges = 0;
    var noHandlers = [];

    function listen(name, handler) {
        var id = nextListener++;
        (listeners[name] = listeners[name] || new Map()).set(id, handler);
        delete handlerLists[name];
        listenerChanges++;
        return Promise.resolve(function unlisten() {
            if (listeners[name]) {
                listeners[name].delete(id);
                delete handlerLists[name];
                listenerChanges++;
            }
        });
    }

    function handlersOf(name) {
        var handlers = listeners[name];
        if (!handlers) {
            return noHandlers;
        }
        return handlerLists[name] || (handlerLists[name] = Array.from(handlers.values()));
    }

    // Called by the native side with a run of events of one name: an array of the name and then the
    // payloads, in the order they were emitted. A listener that comes or goes while an event is delivered
    // changes the list for the next event, not this one's.
    function deliverAll(run) {
        var name = run[0];
        var list = handlersOf(name);
        var changes = listenerChanges;
        for (var i = 1; i < run.length; i++) {
            if (changes !== listenerChanges) {
                list = handlersOf(name);
                changes = listenerChanges;
            }
            if (list.length === 0) {
                continue;
            }
            var event = { event: name, payload: run[i] };
            for (var k = 0; k < list.length; k++) {
                try {
                    list[k](event);
                } catch (e) {
                    console.error(e);
                }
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
        __reportError: reportError,
        __deliver: deliverAll
    };
    Object.defineProperty(window, '__SHELL__', { value: shell, writable: false, configurable: false });

    // Drag regions: a primary press on the marked element itself (not on a child) moves the window. A double
    // click toggles the maximised state at its second release, and only when the pointer has not moved since
    // that press; moving it while pressed drags the window instead.
    var secondPress = null;

    function onDragRegion(e) {
        return e.button === 0 && e.target instanceof Element && e.target.hasAttribute('data-shell-drag-region');
    }

    function runWindowOp(op) {
        windowOp(op).catch(function (error) {
            console.warn(error);
        });
    }

    document.addEventListener('mousedown', function (e) {
        secondPress = null;
        if (!onDragRegion(e)) {
            return;
        }
        e.preventDefault();
        if (e.detail === 2) {
            secondPress = { x: e.screenX, y: e.screenY };
        } else {
            runWindowOp('start_dragging');
        }
    }, true);
    document.addEventListener('mousemove', function (e) {
        if (secondPress && (e.buttons & 1) && (e.screenX !== secondPress.x || e.screenY !== secondPress.y)) {
            secondPress = null;
            runWindowOp('start_dragging');
        }
    }, true);
    document.addEventListener('mouseup', function (e) {
        var press = secondPress;
        secondPress = null;
        if (press && e.button === 0 && e.detail === 2 && e.screenX === press.x && e.screenY === press.y) {
            runWindowOp('toggle_maximize');
        }
    }, true);
})();
