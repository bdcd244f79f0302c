// Requests from the prompt bar and the rendering of their answers in the results panel: a text block, lead
// cards or activity cards, or one of the two failure boxes. Answer text is shown through the shared sanitiser;
// record fields are plain text.
'use strict';

(function () {
    const ZelkMain = window.ZelkMain;
    const el = ZelkMain.el;

    const PLACEHOLDER = 'Type or speak your message...';
    const MAX_CARDS = 20;

    const STATUS_COLORS = {
        new: '#007bff',
        qualified: '#ffc107',
        converted: '#28a745',
    };
    const OTHER_STATUS_COLOR = '#6c757d';

    // A key counts when its value is there and is not null, false, zero or an empty text; an empty array or
    // object counts.
    function present(value) {
        return Boolean(value);
    }

    function firstPresent(...values) {
        return values.find(present);
    }

    function child(object, key) {
        return object !== null && object !== undefined ? object[key] : undefined;
    }

    function make(tag, className, text) {
        const node = document.createElement(tag);
        if (className) {
            node.className = className;
        }
        if (text !== undefined) {
            node.textContent = text;
        }
        return node;
    }

    function messageBlock(text) {
        const block = make('div', 'message-block');
        block.innerHTML = sanitizeHtml(String(text));
        // An answer in plain text shows its own line breaks; one laid out with p and br keeps its markup's.
        if (!block.querySelector('p, br')) {
            block.classList.add('plain-lines');
        }
        return block;
    }

    function getStatusColor(status) {
        const key = typeof status === 'string' ? status.toLowerCase() : '';
        return Object.prototype.hasOwnProperty.call(STATUS_COLORS, key) ? STATUS_COLORS[key] : OTHER_STATUS_COLOR;
    }

    // The date as US English "Mar 5" in the local time zone, or nothing for a missing or unreadable value.
    function shortDate(value) {
        if (!present(value) || (typeof value !== 'string' && typeof value !== 'number')) {
            return '';
        }
        const date = new Date(value);
        if (Number.isNaN(date.getTime())) {
            return '';
        }
        return date.toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
    }

    function link(className, scheme, value, label) {
        const anchor = make('a', className, label);
        anchor.setAttribute('href', scheme + encodeURIComponent(String(value)));
        return anchor;
    }

    function footer(className, shown, total, noun) {
        return make('div', className, `Showing ${shown} of ${total} ${noun}`);
    }

    function formatLeads(leads) {
        const grid = make('div', 'lead-grid');
        for (const lead of leads.slice(0, MAX_CARDS)) {
            const card = make('div', 'lead-card');

            const head = make('div', 'lead-head');
            head.appendChild(make('div', 'lead-name', present(lead.name) ? String(lead.name) : 'Unnamed Lead'));
            if (present(lead.status)) {
                const badge = make('span', 'lead-badge', String(lead.status).toUpperCase());
                badge.style.background = getStatusColor(lead.status);
                head.appendChild(badge);
            }
            card.appendChild(head);

            const details = make('div', 'lead-details');
            if (present(lead.email)) {
                details.appendChild(make('div')).appendChild(
                    link('lead-email', 'mailto:', lead.email, `📧 ${lead.email}`));
            }
            if (present(lead.phone)) {
                details.appendChild(make('div')).appendChild(link('lead-phone', 'tel:', lead.phone, `📞 ${lead.phone}`));
            }
            if (present(lead.company)) {
                details.appendChild(make('div', '', `🏢 ${lead.company}`));
            }
            card.appendChild(details);
            const date = shortDate(lead.created_at);
            if (date) {
                card.appendChild(make('div', 'lead-date', `📅 ${date}`));
            }
            grid.appendChild(card);
        }
        el.responseText.appendChild(grid);
        if (leads.length > MAX_CARDS) {
            el.responseText.appendChild(footer('lead-footer', MAX_CARDS, leads.length, 'leads'));
        }
    }

    function formatActivities(activities) {
        const list = make('div', 'activity-list');
        for (const activity of activities.slice(0, MAX_CARDS)) {
            const card = make('div', 'activity-card');

            const head = make('div', 'activity-head');
            head.appendChild(make('div', 'activity-subject',
                                  present(activity.subject) ? String(activity.subject) : 'No Subject'));
            const type = firstPresent(activity.type_display, activity.type);
            if (type !== undefined) {
                head.appendChild(make('div', 'activity-type', String(type)));
            }
            card.appendChild(head);

            const details = make('div', 'activity-details');
            if (present(activity.date_label)) {
                const time = present(activity.time_display) ? String(activity.time_display) : '';
                details.appendChild(make('div', 'activity-when', `📅 ${activity.date_label} ${time}`));
            }
            if (present(activity.notes)) {
                details.appendChild(make('div', 'activity-notes', `📝 ${activity.notes}`));
            }
            if (present(activity.status_display)) {
                details.appendChild(make('div', 'activity-status', String(activity.status_display)));
            }
            card.appendChild(details);
            list.appendChild(card);
        }
        el.responseText.appendChild(list);
        if (activities.length > MAX_CARDS) {
            el.responseText.appendChild(footer('activity-footer', MAX_CARDS, activities.length, 'activities'));
        }
    }

    function answerText(reply) {
        return firstPresent(reply.message, reply.response, child(reply.assistant_message, 'content'));
    }

    // The records of an answer: the first present of three nested places, else the top-level `data`, which
    // counts when it is an array or an object (taken as a list of one).
    function answerRecords(reply) {
        const nested = firstPresent(
            child(reply.structured_data, 'data'),
            child(reply.action_result, 'data'),
            child(child(child(reply.assistant_message, 'action'), 'result'), 'data'));
        if (nested !== undefined) {
            return nested;
        }
        const data = reply.data;
        if (Array.isArray(data)) {
            return data;
        }
        if (data !== null && typeof data === 'object') {
            return [data];
        }
        return undefined;
    }

    // Renders one answer of the chat command into the results body and gives back its text. Throws when the
    // answer cannot be read (the JSON value null, a record that is not an object); the caller shows the
    // failure box then.
    function formatResponse(answer) {
        const raw = typeof answer === 'string' ? answer : String(answer);
        let reply;
        try {
            reply = JSON.parse(raw);
        } catch (notJson) {
            el.responseText.replaceChildren(messageBlock(raw));
            return raw;
        }

        const text = answerText(reply);
        const records = answerRecords(reply);
        if (Array.isArray(records) && records.length > 0) {
            const first = records[0];
            const activities = present(first.subject) || present(first.type_display);
            el.responseText.replaceChildren();
            if (text !== undefined) {
                el.responseText.appendChild(messageBlock(text));
            }
            if (activities) {
                formatActivities(records);
            } else {
                formatLeads(records);
            }
        } else if (text !== undefined) {
            el.responseText.replaceChildren(messageBlock(text));
        } else {
            el.responseText.replaceChildren(make('div', 'no-response', 'No response received'));
        }
        return text;
    }

    // The native chat command reports a refused session with this prefix; the backend's own text after it
    // need not mention the status.
    function isSessionExpired(errorText) {
        return errorText.includes('403') || errorText.includes('Tunnel token expired') ||
               errorText.startsWith('Session expired: ');
    }

    function showFailure(error) {
        const text = ZelkMain.errorText(error);
        if (isSessionExpired(text)) {
            const box = make('div', 'session-expired-box');
            box.appendChild(make('div', '', 'Session expired. Please logout and login again.'));
            const button = make('button', '', 'Logout Now');
            button.type = 'button';
            button.addEventListener('click', () => window.forceLogout());
            box.appendChild(button);
            el.responseText.replaceChildren(box);
        } else {
            el.responseText.replaceChildren(make('div', 'failure-box', 'Failed to process request'));
        }
    }

    function setBusy(busy) {
        el.inputDots.classList.toggle('processing', busy);
        el.inputContainer.classList.toggle('processing', busy);
        el.textInput.placeholder = busy ? '● Processing...' : PLACEHOLDER;
        el.textInput.disabled = busy;
    }

    function processMessage() {
        const text = el.textInput.value.trim();
        if (!text) {
            return;
        }
        setBusy(true);
        el.textInput.value = '';
        ZelkMain.promptToOneLine();
        setTimeout(ZelkMain.resizeWindow, 50);

        const invoke = ZelkMain.getInvoke();
        const request = invoke ? Promise.resolve().then(() => invoke('send_chat_message', { message: text }))
                               : Promise.reject(new Error('the shell script API is not available'));
        request
            .then((answer) => {
                setBusy(false);
                el.responseArea.classList.add('active');
                formatResponse(answer);
                setTimeout(ZelkMain.resizeWindow, 100);
            })
            .catch((error) => {
                console.error('Request failed:', ZelkMain.errorText(error));
                setBusy(false);
                el.responseArea.classList.add('active');
                showFailure(error);
                setTimeout(ZelkMain.resizeWindow, 100);
            });
    }

    el.textInput.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' && !event.shiftKey) {
            event.preventDefault();
            // The collapsed bubble shows no prompt, so nothing is sent from it.
            if (!ZelkMain.isExpanded()) {
                return;
            }
            processMessage();
        }
    });

    Object.assign(ZelkMain, { processMessage, formatResponse, formatLeads, formatActivities, getStatusColor });
})();
