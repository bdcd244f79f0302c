// Notifications of the main page: today's schedule as one card, the backend's three notification streams,
// which the page opens itself, the WhatsApp poll, and the cards at the top of the results panel, where a
// WhatsApp message or an e-mail comes with a reply box that the AI fills with a draft.
//
// Outside text is never markup here: titles and meta lines are plain text, bodies go through the shared
// sanitiser or are plain text, and a reply box's configuration stays in the page's own map, keyed by the
// box's id, never in the document.
'use strict';

(function () {
    const ZelkMain = window.ZelkMain;
    const el = ZelkMain.el;

    const STREAM_PATHS = {
        activity: '/ws/activity/notifications/',
        whatsapp: '/ws/whatsapp/tenant/notifications/',
        email: '/ws/email/notifications/',
    };
    const PING_TEXT = '{"type":"ping"}';
    const PING_EVERY_MS = 30000;
    const FIRST_RETRY_MS = 5000;
    const MAX_RETRY_MS = 60000;
    const POLL_EVERY_MS = 15000;
    const RESIZE_AFTER_MS = 300;
    const DRAFT_AFTER_MS = 100;
    const DRAFTING_TEXT = '⏳ AI is drafting a reply...';
    const DRAFT_FAILED_PLACEHOLDER = 'AI draft failed — type manually...';

    const ICONS = {
        activity_reminder: '⏰',
        new_lead: '🆕',
        lead_assigned: '👤',
        lead_assignment_confirmed: '✅',
        lead_reassigned: '🔄',
        new_message: '💬',
        new_email: '📧',
        daily_summary: '📋',
    };
    const COLORS = {
        activity_reminder: '#ffc107',
        new_lead: '#4fc3f7',
        lead_assigned: '#66bb6a',
        lead_assignment_confirmed: '#ffc107',
        lead_reassigned: '#ffc107',
        new_message: '#25D366',
        new_email: '#ea4335',
        daily_summary: '#9c27b0',
    };
    const OTHER_ICON = '🔔';
    const OTHER_COLOR = '#ffc107';

    const STYLE = `
.notif-card { border-left: 4px solid #ffc107; padding: 14px; background: rgba(255, 255, 255, 0.06);
  border-radius: 0 10px 10px 0; margin-bottom: 10px; overflow-wrap: anywhere; }
.notif-title { font-weight: 700; font-size: 14px; margin-bottom: 6px; }
.notif-body { font-size: 13px; color: rgba(255, 255, 255, 0.85); line-height: 1.5; max-height: 200px;
  overflow-x: hidden; overflow-y: auto; }
.notif-meta { font-size: 11px; color: rgba(255, 255, 255, 0.4); margin-top: 6px; }
.notif-email-subject { font-weight: 600; margin-bottom: 8px; }
.notif-email-body { font-size: 12px; line-height: 1.6; color: rgba(255, 255, 255, 0.8); padding: 8px;
  background: rgba(255, 255, 255, 0.04); border-radius: 6px; }
.notif-reply { display: block; box-sizing: border-box; width: 100%; margin-top: 10px; min-height: 50px;
  background: rgba(255, 255, 255, 0.08); border: 1px solid rgba(255, 255, 255, 0.15); border-radius: 8px;
  color: #fff; font-size: 12px; font-family: inherit; padding: 8px 10px; resize: vertical; }
.notif-send { margin-top: 6px; padding: 6px 14px; border-radius: 6px; border: none; font-size: 11px;
  font-weight: 600; color: #fff; cursor: pointer; }
`;

    let notifCount = 0;
    let started = false;
    let resizeTimer = null;
    // Reply box id -> its reply configuration; entries stay for the life of the page.
    const replyConfigs = new Map();
    // Reply box id -> 'sending' while its reply is on its way, 'sent' once it went; no entry when it may send.
    const sendStates = new Map();
    // Keys of the WhatsApp messages that the poll has shown.
    const seenMsgIds = new Set();

    function isObject(value) {
        return value !== null && typeof value === 'object' && !Array.isArray(value);
    }

    // A field as text: a missing one is empty, never "undefined".
    function text(value) {
        return value === undefined || value === null ? '' : String(value);
    }

    // An optional argument of a reply command: text, or null when empty. Ids come from the backend as
    // numbers too, and the command takes text only.
    function textOrNull(value) {
        const t = text(value);
        return t === '' ? null : t;
    }

    function make(tag, className, content) {
        const node = document.createElement(tag);
        if (className) {
            node.className = className;
        }
        if (content !== undefined) {
            node.textContent = content;
        }
        return node;
    }

    // A meta line of several parts: an empty part is left out together with its separator.
    function metaLine(...parts) {
        return parts.map(text).filter((part) => part !== '').join(' · ');
    }

    // Outside text that may carry the allowed formatting.
    function sanitised(className, value) {
        const node = make('div', className);
        node.innerHTML = sanitizeHtml(text(value));
        return node;
    }

    // Plain text with each line break shown as a line break.
    function appendLines(parent, value) {
        text(value).split(/\r?\n/).forEach((line, i) => {
            if (i > 0) {
                parent.appendChild(document.createElement('br'));
            }
            parent.appendChild(document.createTextNode(line));
        });
    }

    function parseFrame(frame) {
        return typeof frame === 'string' ? JSON.parse(frame) : frame;
    }

    function scheduleResize() {
        if (resizeTimer !== null) {
            clearTimeout(resizeTimer);
        }
        resizeTimer = setTimeout(() => {
            resizeTimer = null;
            ZelkMain.resizeWindow();
        }, RESIZE_AFTER_MS);
    }

    function buildReplyBox(boxId, color) {
        const box = make('textarea', 'notif-reply');
        box.id = boxId;
        box.placeholder = 'Type your reply...';
        box.value = DRAFTING_TEXT;
        const button = make('button', 'notif-send', 'Send Reply');
        button.type = 'button';
        button.style.background = color;
        button.addEventListener('click', () => window._sendReply(boxId));
        return [box, button];
    }

    // Builds one card at the top of the results panel. The body is outside text (sanitised) or a node the
    // page built itself; title and meta are plain text.
    function showNotifPopup(type, title, body, meta, replyConfig) {
        try {
            const number = notifCount + 1;
            const icon = Object.prototype.hasOwnProperty.call(ICONS, type) ? ICONS[type] : OTHER_ICON;
            const color = Object.prototype.hasOwnProperty.call(COLORS, type) ? COLORS[type] : OTHER_COLOR;

            const card = make('div', 'notif-card');
            card.style.borderLeftColor = color;
            card.appendChild(make('div', 'notif-title', `${icon} ${text(title)}`));
            if (body instanceof Node) {
                const holder = make('div', 'notif-body');
                holder.appendChild(body);
                card.appendChild(holder);
            } else {
                card.appendChild(sanitised('notif-body', body));
            }
            if (text(meta) !== '') {
                card.appendChild(make('div', 'notif-meta', text(meta)));
            }
            let boxId = null;
            if (replyConfig) {
                boxId = `reply_${number}`;
                card.append(...buildReplyBox(boxId, color));
            }

            notifCount = number;
            if (boxId !== null) {
                replyConfigs.set(boxId, replyConfig);
            }
            if (!ZelkMain.isExpanded()) {
                ZelkMain.toggleExpansion();
            }
            el.responseArea.classList.add('active');
            el.responseText.insertBefore(card, el.responseText.firstChild);
            if (boxId !== null && replyConfig.aiPrompt) {
                setTimeout(() => draftReply(boxId, replyConfig.aiPrompt), DRAFT_AFTER_MS);
            }
            scheduleResize();
        } catch (error) {
            console.error('Notification card failed:', ZelkMain.errorText(error));
        }
    }

    // The draft in an answer: its `message`, else its `response`, else the whole answer.
    function chooseDraft(answer) {
        if (typeof answer !== 'string') {
            return answer;
        }
        let reply;
        try {
            reply = JSON.parse(answer);
        } catch (notJson) {
            return answer;
        }
        if (isObject(reply)) {
            for (const value of [reply.message, reply.response]) {
                if (value !== undefined && value !== null && value !== '') {
                    return value;
                }
            }
        }
        return answer;
    }

    // Asks the AI for a reply and puts it into the box, if the box is still there.
    function draftReply(boxId, prompt) {
        const invoke = ZelkMain.getInvoke();
        Promise.resolve()
            .then(() => {
                if (!invoke) {
                    throw new Error('the shell script API is not available');
                }
                return invoke('send_chat_message', { message: prompt });
            })
            .then((answer) => {
                const draft = chooseDraft(answer);
                // Only text is a draft: anything else would reach the customer as "[object Object]" or the
                // like.
                if (typeof draft !== 'string') {
                    throw new Error('the draft is not text');
                }
                const box = document.getElementById(boxId);
                if (box) {
                    // The box holds plain text: tags in the draft are dropped, not interpreted.
                    box.value = draft.replace(/<[^>]*>/g, '').trim();
                }
            })
            .catch((error) => {
                console.error('AI draft failed:', ZelkMain.errorText(error));
                const box = document.getElementById(boxId);
                if (box) {
                    box.value = '';
                    box.placeholder = DRAFT_FAILED_PLACEHOLDER;
                }
            });
    }

    function _sendReply(boxId) {
        const box = document.getElementById(boxId);
        if (!box) {
            return;
        }
        const message = box.value.trim();
        const config = replyConfigs.get(boxId);
        // A reply goes out once: clicks while it is on its way, and after it went, send nothing. Only a
        // failed send may be tried again.
        if (!message || !config || sendStates.has(boxId)) {
            return;
        }
        sendStates.set(boxId, 'sending');
        const card = box.closest('.notif-card');
        const button = card ? card.querySelector('.notif-send') : null;
        if (button) {
            button.textContent = 'Sending...';
            button.style.opacity = '0.5';
        }
        const invoke = ZelkMain.getInvoke();
        Promise.resolve()
            .then(() => {
                if (!invoke) {
                    throw new Error('the shell script API is not available');
                }
                if (config.channel === 'whatsapp') {
                    return invoke('send_whatsapp_reply', {
                        toPhone: text(config.waPhone),
                        message,
                        toName: textOrNull(config.waName),
                        accountId: textOrNull(config.waAccountId),
                        entityType: textOrNull(config.waEntityType),
                        entityId: textOrNull(config.waEntityId),
                    });
                }
                if (config.channel === 'email') {
                    return invoke('send_email_reply', {
                        toEmail: text(config.emTo),
                        subject: config.emSubject || 'Re:',
                        body: message,
                        inReplyTo: null,
                        mailAccountId: null,
                    });
                }
                throw new Error(`no reply channel ${config.channel}`);
            })
            .then(() => {
                sendStates.set(boxId, 'sent');
                if (button) {
                    button.textContent = '✓ Sent';
                    button.style.background = '#28a745';
                }
            })
            .catch((error) => {
                console.error('Reply failed:', ZelkMain.errorText(error));
                sendStates.delete(boxId);
                if (button) {
                    button.textContent = 'Failed — Retry';
                    button.style.opacity = '1';
                }
            });
    }

    function activityCard(type, n) {
        switch (type) {
        case 'activity_reminder': {
            const meta = n.relatedToName
                ? metaLine(`${text(n.relatedToType)}: ${text(n.relatedToName)}`, n.reminderLabel)
                : text(n.reminderLabel);
            return [n.title || 'Reminder', n.message || n.activitySubject || '', meta];
        }
        case 'new_lead': {
            const meta = metaLine(n.source ? `Source: ${text(n.source)}` : '',
                                  n.lookingFor ? `Looking for: ${text(n.lookingFor)}` : '', n.phone);
            return ['New Lead Captured', text(n.leadName) + (n.company ? ` — ${text(n.company)}` : ''), meta];
        }
        case 'lead_assigned':
            return ['Lead Assigned to You', n.message || `${text(n.leadName)} from ${text(n.company)}`,
                    n.assignedBy ? `Assigned by ${text(n.assignedBy)}` : ''];
        case 'lead_assignment_confirmed':
            return ['Assignment Confirmed', n.message || `${text(n.leadName)} → ${text(n.assignedTo)}`, ''];
        case 'lead_reassigned':
            return ['Lead Reassigned', n.message || `${text(n.leadName)} → ${text(n.assignedTo)}`, ''];
        default:
            return null;
        }
    }

    function handleActivityWsMessage(frame) {
        const data = parseFrame(frame);
        if (!isObject(data)) {
            return;
        }
        const n = isObject(data.notification) ? data.notification : {};
        const type = n.type || data.type;
        const card = activityCard(type, n);
        if (card) {
            showNotifPopup(type, ...card);
        }
    }

    function handleWhatsappWsMessage(frame) {
        const data = parseFrame(frame);
        if (!isObject(data) || data.type !== 'new_message' || !isObject(data.message)) {
            return;
        }
        const m = data.message;
        const c = isObject(data.conversation) ? data.conversation : {};
        const name = text(m.from_name || c.remote_name || m.from_phone || '');
        const phone = text(m.from_phone || c.remote_phone || '');
        showNotifPopup('new_message', `WhatsApp: ${name}`, m.body || '', metaLine(phone, m.source || 'whatsapp'), {
            channel: 'whatsapp',
            aiPrompt: `Draft a short professional WhatsApp reply for this incoming message from ${name}: ` +
                `"${text(m.body)}". Keep it concise and friendly. Only give the reply text, nothing else.`,
            waPhone: phone,
            waName: name,
            waAccountId: text(c.account_id || ''),
            waEntityType: text(m.entity_type || ''),
            waEntityId: text(m.entity_id || ''),
        });
    }

    function emailBlock(email) {
        const block = document.createDocumentFragment();
        block.appendChild(make('div', 'notif-email-subject', `Subject: ${text(email.subject || '(no subject)')}`));
        const box = make('div', 'notif-email-body');
        if (email.body_html) {
            box.innerHTML = sanitizeHtml(text(email.body_html));
        } else {
            appendLines(box, email.body_text || email.body || email.snippet || '');
        }
        if (box.textContent.trim() === '') {
            box.replaceChildren(document.createTextNode('(no body)'));
        }
        block.appendChild(box);
        return block;
    }

    function handleEmailWsMessage(frame) {
        const data = parseFrame(frame);
        if (!isObject(data) || data.type === 'pong' || data.type === 'unread_count') {
            return;
        }
        const email = data.email || data.message || data;
        if (!isObject(email) || !(email.from_name || email.from_email || email.subject)) {
            return;
        }
        const account = isObject(data.account) ? data.account : {};
        const from = email.from_name || email.from_email;
        showNotifPopup('new_email', `Email: ${text(from || 'Unknown')}`, emailBlock(email),
                       metaLine(email.account_email, email.folder_name || 'Inbox'), {
                           channel: 'email',
                           aiPrompt: `Draft a professional email reply for this incoming email from ${text(from)} ` +
                               `with subject "${text(email.subject)}". Keep it professional and concise. ` +
                               'Only give the reply body text, nothing else.',
                           emTo: text(email.from_email || ''),
                           emSubject: `Re: ${text(email.subject)}`,
                           emInReplyTo: text(email.message_id || ''),
                           emAccountId: text(account.id || email.mail_account_id || ''),
                       });
    }

    // Keeps one socket open to the address, reconnecting after 5, 10, 20, 40 and then every 60 s, and
    // after 5 s again once an opening succeeded. Console lines name the address without its query, which
    // holds the token.
    function connectWs(url, handler) {
        const shown = url.split('?')[0];
        const state = { socket: null, pingTimer: null, retryDelay: FIRST_RETRY_MS, maxRetryDelay: MAX_RETRY_MS };

        function reconnectLater() {
            if (state.pingTimer !== null) {
                clearInterval(state.pingTimer);
                state.pingTimer = null;
            }
            console.log(`Notification socket ${shown} closed, reconnecting in ${state.retryDelay} ms`);
            setTimeout(open, state.retryDelay);
            state.retryDelay = Math.min(state.retryDelay * 2, state.maxRetryDelay);
        }

        function open() {
            let socket;
            try {
                socket = new WebSocket(url);
            } catch (error) {
                console.error(`Notification socket ${shown} cannot be opened:`, error.name);
                reconnectLater();
                return;
            }
            state.socket = socket;
            socket.onopen = () => {
                console.log(`Notification socket ${shown} open`);
                state.retryDelay = FIRST_RETRY_MS;
                state.pingTimer = setInterval(() => {
                    if (socket.readyState === WebSocket.OPEN) {
                        socket.send(PING_TEXT);
                    }
                }, PING_EVERY_MS);
            };
            socket.onmessage = (event) => {
                let frame;
                try {
                    frame = JSON.parse(event.data);
                } catch (notJson) {
                    console.warn(`Notification socket ${shown} sent a frame that is not JSON`);
                    return;
                }
                if (isObject(frame) && frame.type === 'pong') {
                    return;
                }
                try {
                    handler(frame);
                } catch (error) {
                    console.error(`Notification frame on ${shown} failed:`, ZelkMain.errorText(error));
                }
            };
            // The close that follows an error reconnects.
            socket.onerror = () => {};
            socket.onclose = reconnectLater;
        }

        open();
        return state;
    }

    function listOf(answer) {
        const parsed = JSON.parse(answer);
        return (isObject(parsed) && parsed.results) || parsed;
    }

    async function pollWhatsapp() {
        const invoke = ZelkMain.getInvoke();
        if (!invoke) {
            return;
        }
        let conversations;
        try {
            conversations = listOf(await invoke('fetch_whatsapp_unread'));
        } catch (error) {
            console.error('WhatsApp poll failed:', ZelkMain.errorText(error));
            return;
        }
        if (!Array.isArray(conversations)) {
            return;
        }
        for (const conversation of conversations) {
            if (!isObject(conversation)) {
                continue;
            }
            const last = conversation.last_message || conversation.latest_message;
            if (!isObject(last) || last.is_from_me === true) {
                continue;
            }
            const id = last.id || last.message_id;
            const key = id !== undefined && id !== null && id !== '' ? String(id) : null;
            if (key !== null && seenMsgIds.has(key)) {
                continue;
            }
            seenMsgIds.add(key !== null ? key : String(Date.now()));
            const phone = conversation.client_phone || conversation.phone || '';
            handleWhatsappWsMessage({
                type: 'new_message',
                message: {
                    from_phone: phone,
                    from_name: conversation.client_name || conversation.name || conversation.client_phone || '',
                    body: last.body || last.text || last.content || '',
                },
            });
        }
    }

    function summaryBody(activities) {
        const body = document.createElement('div');
        activities.forEach((activity, i) => {
            if (i > 0) {
                body.appendChild(document.createElement('br'));
            }
            const a = isObject(activity) ? activity : {};
            const start = a.start_time ? text(a.start_time).slice(0, 5) : '';
            body.appendChild(document.createTextNode(`• ${start} ${text(a.subject)}`));
        });
        return body;
    }

    async function initNotifications() {
        if (started) {
            return;
        }
        started = true;
        if (!(await ZelkMain.waitForShell())) {
            console.error('Notifications not started: the shell script API did not appear');
            return;
        }
        const invoke = ZelkMain.getInvoke();
        if (!invoke) {
            return;
        }
        let token;
        try {
            token = await invoke('get_access_token');
        } catch (error) {
            console.error('Notifications not started:', ZelkMain.errorText(error));
            return;
        }
        if (!token) {
            console.warn('Notifications not started: no access token');
            return;
        }

        try {
            const activities = listOf(await invoke('fetch_todays_activities'));
            if (Array.isArray(activities) && activities.length > 0) {
                showNotifPopup('daily_summary', `Today's Schedule (${activities.length})`, summaryBody(activities), '');
            }
        } catch (error) {
            console.error("Today's activities failed:", ZelkMain.errorText(error));
        }

        const settings = (window.__SHELL__ && window.__SHELL__.settings) || {};
        if (settings.backendHost) {
            const base = `wss://${settings.backendHost}`;
            // Encoded as the native relay does: a token holding "&", "#" or a blank stays one parameter.
            const query = `?token=${encodeURIComponent(text(token))}`;
            connectWs(`${base}${STREAM_PATHS.activity}${query}`, handleActivityWsMessage);
            connectWs(`${base}${STREAM_PATHS.whatsapp}${query}`, handleWhatsappWsMessage);
            connectWs(`${base}${STREAM_PATHS.email}${query}`, handleEmailWsMessage);
        } else {
            console.error('Notification sockets not opened: no backend host in the settings');
        }

        pollWhatsapp();
        setInterval(pollWhatsapp, POLL_EVERY_MS);
    }

    const style = document.createElement('style');
    style.textContent = STYLE;
    document.head.appendChild(style);

    window._sendReply = _sendReply;
    window._replyConfigs = replyConfigs;
    Object.assign(ZelkMain, {
        initNotifications,
        connectWs,
        handleActivityWsMessage,
        handleWhatsappWsMessage,
        handleEmailWsMessage,
        pollWhatsapp,
        showNotifPopup,
        replyConfigs,
        seenMsgIds,
    });
})();
