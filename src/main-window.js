// The main page's frame: the floating bar with its two-dot handle, the window that follows the page's state,
// the start-up timers, the session check and the logout. The page's other scripts reach this state and these
// helpers through window.ZelkMain, and fill in the hooks that this script calls at their moments:
//   ZelkMain.stopRecording(reason)   the dictation's stop step, run with 'collapse' when the bar collapses
//   ZelkMain.loadAvailableVoices()   the voice list, 4 s after start-up
//   ZelkMain.initNotifications()     the notifications, 5 s after start-up
'use strict';

(function () {
    const byId = (id) => document.getElementById(id);
    const el = {
        assistant: byId('assistant'),
        inputContainer: byId('inputContainer'),
        inputDots: byId('inputDots'),
        textInput: byId('textInput'),
        micBtn: byId('micBtn'),
        stopVoiceBtn: byId('stopVoiceBtn'),
        voiceModeBtn: byId('voiceModeBtn'),
        logoutBtnSimple: byId('logoutBtnSimple'),
        responseArea: byId('responseArea'),
        responseHeader: byId('responseHeader'),
        voiceSelect: byId('voiceSelect'),
        voiceToggle: byId('voiceToggle'),
        logoutBtn: byId('logoutBtn'),
        closeResponse: byId('closeResponse'),
        responseText: byId('responseText'),
    };

    // The bar items that appear with the expanded bar; the stop button has its own rule (dictation).
    const barItems = [el.textInput, el.micBtn, el.voiceModeBtn, el.logoutBtnSimple];

    const PROMPT_LINE_HEIGHT = 20;
    const PROMPT_MAX_HEIGHT = 240;
    const PROMPT_SHORT_LIMIT = 40;
    const DRAG_HOLD_MS = 150;
    const DRAG_MOVE_PX = 4;
    const TOGGLE_MOVE_PX = 6;

    let isExpanded = false;
    let lastSize = null;

    function errorText(error) {
        if (typeof error === 'string') {
            return error;
        }
        if (error && typeof error.message === 'string') {
            return error.message;
        }
        return String(error);
    }

    function shellApi() {
        const shell = window.__SHELL__;
        return shell && shell.core && typeof shell.core.invoke === 'function' ? shell : null;
    }

    // Looked up at every call: the shell may attach its API after this script started.
    function getInvoke() {
        const shell = shellApi();
        if (!shell) {
            return undefined;
        }
        return (name, args) => shell.core.invoke(name, args);
    }

    function currentWindow() {
        const shell = window.__SHELL__;
        if (!shell || !shell.window || typeof shell.window.getCurrentWindow !== 'function') {
            return null;
        }
        return shell.window.getCurrentWindow();
    }

    // Resolves true once the shell's script API is there, false after 50 checks 100 ms apart.
    function waitForShell() {
        return new Promise((resolve) => {
            let checks = 0;
            const check = () => {
                if (shellApi()) {
                    resolve(true);
                } else if (++checks >= 50) {
                    resolve(false);
                } else {
                    setTimeout(check, 100);
                }
            };
            check();
        });
    }

    function runHook(name, ...args) {
        const hook = ZelkMain[name];
        if (typeof hook !== 'function') {
            return;
        }
        try {
            const result = hook(...args);
            if (result && typeof result.catch === 'function') {
                result.catch((error) => console.error(`${name} failed:`, errorText(error)));
            }
        } catch (error) {
            console.error(`${name} failed:`, errorText(error));
        }
    }

    // The layout box of an element in viewport coordinates, leaving out transforms, so that the panel's
    // slide-in and the dots' animation do not count.
    function layoutExtent(element) {
        let left = 0;
        let top = 0;
        for (let node = element; node; node = node.offsetParent) {
            left += node.offsetLeft;
            top += node.offsetTop;
        }
        return { right: left + element.offsetWidth, bottom: top + element.offsetHeight };
    }

    function panelShown() {
        return el.responseArea.classList.contains('active');
    }

    // The window size for the page's state. The fixed sizes leave part of the collapsed bubble and of a grown
    // prompt outside the window, so the window also grows to the bar's box (and the panel's, when shown)
    // wherever a fixed size is too small for them.
    function windowSize() {
        let width;
        let height;
        if (!isExpanded) {
            width = 60;
            height = 60;
        } else if (panelShown()) {
            width = 820;
            height = Math.min(800, Math.max(300, el.responseArea.scrollHeight + 100));
        } else {
            width = 560;
            height = 80;
        }
        const boxes = [layoutExtent(el.inputContainer)];
        if (isExpanded && panelShown()) {
            boxes.push(layoutExtent(el.responseArea));
        }
        for (const box of boxes) {
            width = Math.max(width, Math.ceil(box.right));
            height = Math.max(height, Math.ceil(box.bottom));
        }
        return [width, height];
    }

    async function resizeWindow() {
        const [width, height] = windowSize();
        lastSize = [width, height];
        const win = currentWindow();
        if (!win) {
            console.warn('Window resize skipped: the shell script API is not available');
            return;
        }
        try {
            await win.setSize(width, height);
        } catch (error) {
            console.error('Window resize failed:', errorText(error));
        }
    }

    // The bar and the prompt animate their size: a resize taken while they move sees the box at that moment,
    // so the size is taken again when their animation ends. Only after a first resize: the window keeps its
    // built size until the page resizes it.
    function onBarTransitionEnd(event) {
        if (!lastSize || (event.target !== el.inputContainer && event.target !== el.textInput)) {
            return;
        }
        const [width, height] = windowSize();
        if (width !== lastSize[0] || height !== lastSize[1]) {
            resizeWindow();
        }
    }

    function startDrag() {
        const win = currentWindow();
        if (!win) {
            console.warn('Window drag skipped: the shell script API is not available');
            return;
        }
        Promise.resolve()
            .then(() => win.startDragging())
            .catch((error) => console.error('Window drag failed:', errorText(error)));
    }

    function autoResize() {
        const prompt = el.textInput;
        const text = prompt.value;
        if (Array.from(text).length > PROMPT_SHORT_LIMIT || text.includes('\n')) {
            // Laid out at the grown prompt's width before its height is measured.
            el.inputContainer.classList.add('multiline');
            prompt.style.height = 'auto';
            const style = getComputedStyle(prompt);
            const content = prompt.scrollHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
            prompt.style.height = `${Math.min(content, PROMPT_MAX_HEIGHT)}px`;
            prompt.style.overflowY = content > PROMPT_MAX_HEIGHT ? 'auto' : 'hidden';
            setTimeout(resizeWindow, 50);
        } else {
            // A prompt that shrinks back to one line gives the window back its plain size, which a grown
            // prompt had enlarged.
            const wasGrown = prompt.style.height !== '' && prompt.style.height !== `${PROMPT_LINE_HEIGHT}px`;
            prompt.style.height = `${PROMPT_LINE_HEIGHT}px`;
            prompt.style.overflowY = 'hidden';
            el.inputContainer.classList.remove('multiline');
            if (wasGrown) {
                setTimeout(resizeWindow, 50);
            }
        }
    }

    // The prompt back to one line, as a sent request or an empty stop of a dictation leaves it.
    function promptToOneLine() {
        el.textInput.style.height = `${PROMPT_LINE_HEIGHT}px`;
        el.inputContainer.classList.remove('multiline');
    }

    function toggleExpansion() {
        if (!isExpanded) {
            isExpanded = true;
            el.inputContainer.classList.remove('collapsed');
            el.inputContainer.classList.add('expanded');
            barItems.forEach((item) => item.classList.remove('hidden'));
            resizeWindow();
            setTimeout(() => {
                el.textInput.focus();
                autoResize();
            }, 300);
        } else {
            isExpanded = false;
            el.inputContainer.classList.remove('expanded');
            el.inputContainer.classList.add('collapsed');
            barItems.forEach((item) => item.classList.add('hidden'));
            // Keys typed into the bubble must not reach the hidden prompt.
            el.textInput.blur();
            el.responseArea.classList.remove('active');
            runHook('stopRecording', 'collapse');
            resizeWindow();
        }
    }

    function logoutWith(invoke) {
        return Promise.resolve()
            .then(() => invoke('logout_user'))
            .then(() => invoke('restart_to_login'))
            .catch((error) => console.error('Logout failed:', errorText(error)));
    }

    function forceLogout() {
        const invoke = getInvoke();
        if (!invoke) {
            console.warn('Logout skipped: the shell script API is not available');
            return Promise.resolve();
        }
        return logoutWith(invoke);
    }

    function onLogoutClick(event) {
        event.preventDefault();
        event.stopPropagation();
        const shell = window.__SHELL__;
        if (!shell || !shell.core || typeof shell.core.invoke !== 'function') {
            return;
        }
        logoutWith((name, args) => shell.core.invoke(name, args));
    }

    async function checkSession() {
        try {
            if (!(await waitForShell())) {
                console.error('Session check skipped: the shell script API did not appear');
                return;
            }
            const invoke = getInvoke();
            if (!invoke) {
                return;
            }
            const valid = await invoke('validate_session');
            console.log('Session valid:', valid);
            if (valid === false) {
                await invoke('logout_user');
                await invoke('restart_to_login');
            }
        } catch (error) {
            console.error('Session check failed:', errorText(error));
        }
    }

    function watchForShell() {
        if (shellApi()) {
            console.log('Shell script API present');
            return;
        }
        console.warn('Shell script API not present yet');
        setTimeout(watchForShell, 1000);
    }

    // The two-dot handle: a quick click toggles the bar, a hold or a move drags the window.
    const press = { at: null, timer: null };

    function movedFromPress(event) {
        return Math.abs(event.clientX - press.at.x) + Math.abs(event.clientY - press.at.y);
    }

    function cancelDragTimer() {
        if (press.timer !== null) {
            clearTimeout(press.timer);
            press.timer = null;
        }
    }

    el.inputDots.addEventListener('mousedown', (event) => {
        cancelDragTimer();
        press.at = { x: event.clientX, y: event.clientY };
        press.timer = setTimeout(() => {
            press.timer = null;
            press.at = null;
            startDrag();
        }, DRAG_HOLD_MS);
    });
    el.inputDots.addEventListener('mouseup', (event) => {
        cancelDragTimer();
        if (press.at) {
            const moved = movedFromPress(event);
            press.at = null;
            if (moved < TOGGLE_MOVE_PX) {
                toggleExpansion();
            }
        }
    });
    el.inputDots.addEventListener('mousemove', (event) => {
        if (press.at && movedFromPress(event) > DRAG_MOVE_PX) {
            cancelDragTimer();
            press.at = null;
            startDrag();
        }
    });

    el.textInput.addEventListener('input', autoResize);
    el.inputContainer.addEventListener('transitionend', onBarTransitionEnd);
    el.closeResponse.addEventListener('click', (event) => {
        event.stopPropagation();
        el.responseArea.classList.remove('active');
        resizeWindow();
    });
    el.logoutBtnSimple.addEventListener('click', onLogoutClick);
    el.logoutBtn.addEventListener('click', onLogoutClick);

    const ZelkMain = {
        el,
        errorText,
        getInvoke,
        currentWindow,
        waitForShell,
        resizeWindow,
        autoResize,
        promptToOneLine,
        toggleExpansion,
        forceLogout,
        isExpanded: () => isExpanded,
        // Hooks filled in by the page's other scripts.
        stopRecording: null,
        loadAvailableVoices: null,
        initNotifications: null,
    };
    window.ZelkMain = ZelkMain;
    window.toggleExpansion = toggleExpansion;
    window.forceLogout = forceLogout;

    watchForShell();
    setTimeout(checkSession, 3000);
    setTimeout(() => runHook('loadAvailableVoices'), 4000);
    setTimeout(() => runHook('initNotifications'), 5000);
})();
