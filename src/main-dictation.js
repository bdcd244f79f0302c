// Dictation of the main page: the microphone streamed from the page straight to the speech-to-text service
// over a secure WebSocket, its transcripts written into the prompt while the user speaks, and the text sent
// as a request when the user stops. Also the voice selector, filled from the backend's voice list, the inert
// voice-mode controls, and testTTS for the developer console.
//
// The service's host and key come from the settings object the shell gives the page. The key goes only into
// the connection's sub-protocols: it is never written to the console.
'use strict';

(function () {
    const ZelkMain = window.ZelkMain;
    const el = ZelkMain.el;

    const PLACEHOLDER = 'Type or speak your message...';
    const LISTENING_PLACEHOLDER = 'Listening...';
    const DENIED_PLACEHOLDER = 'Microphone access denied';
    const SAMPLE_RATE = 16000;
    const BLOCK_SAMPLES = 4096;
    const SEND_AFTER_STOP_MS = 500;
    const RESIZE_AFTER_STOP_MS = 50;
    const LISTEN_QUERY = [
        ['encoding', 'linear16'],
        ['sample_rate', '16000'],
        ['channels', '1'],
        ['model', 'nova-3'],
        ['language', 'en'],
        ['interim_results', 'true'],
        ['punctuate', 'true'],
        ['smart_format', 'true'],
        ['endpointing', '500'],
        ['vad_events', 'true'],
        ['utterance_end_ms', '2000'],
    ];
    const LANGUAGE_PREFIXES = [
        ['en_US', 'en-US'],
        ['en_GB', 'en-GB'],
        ['es_', 'es'],
        ['fr_', 'fr'],
        ['de_', 'de'],
        ['it_', 'it'],
        ['pt_', 'pt'],
        ['ru_', 'ru'],
        ['zh_', 'zh'],
        ['ja_', 'ja'],
        ['hi_', 'hi'],
    ];

    // 'idle', 'starting' (from the press until the connection opens or the start fails) or 'recording'.
    let dictation = 'idle';
    let isRecording = false;
    // Counts starts and stops, so that a start still waiting for the microphone knows it was stopped.
    let generation = 0;
    let deepgramSocket = null;
    let mediaStream = null;
    let audioContext = null;
    let sourceNode = null;
    let processorNode = null;
    let fullTranscript = '';
    let selectedVoice = 'en_US-lessac-medium';
    let availableVoices = [];

    function text(value) {
        return value === undefined || value === null ? '' : String(value);
    }

    function settings() {
        const shell = window.__SHELL__;
        return (shell && shell.settings) || {};
    }

    function listenUrl() {
        const query = LISTEN_QUERY.map(([key, value]) => `${key}=${value}`).join('&');
        return `wss://${text(settings().sttHost)}/v1/listen?${query}`;
    }

    // One block of samples in -1..1 as 16-bit little-endian integers: scaled by 32768, held to the 16-bit
    // range, the fraction dropped towards zero.
    function toLinear16(samples) {
        const buffer = new ArrayBuffer(samples.length * 2);
        const view = new DataView(buffer);
        for (let i = 0; i < samples.length; i++) {
            const scaled = Math.max(-32768, Math.min(32767, samples[i] * 32768));
            view.setInt16(i * 2, Math.trunc(scaled), true);
        }
        return buffer;
    }

    function releaseAudio() {
        if (processorNode) {
            processorNode.onaudioprocess = null;
            processorNode.disconnect();
            processorNode = null;
        }
        if (sourceNode) {
            sourceNode.disconnect();
            sourceNode = null;
        }
        if (audioContext) {
            audioContext.close().catch(() => {});
            audioContext = null;
        }
        if (mediaStream) {
            mediaStream.getTracks().forEach((track) => track.stop());
            mediaStream = null;
        }
    }

    // The stop step. `reason` is 'user' (the microphone or the stop button), 'collapse', 'error' or 'failure'.
    // Only a stop by the user sends the prompt: a collapse or a failure leaves what the prompt holds for the
    // user to send or change.
    function stopRecording(reason) {
        generation++;
        dictation = 'idle';
        isRecording = false;
        el.stopVoiceBtn.style.display = 'none';
        el.micBtn.classList.remove('recording');
        el.micBtn.textContent = 'mic';
        el.textInput.placeholder = PLACEHOLDER;

        try {
            releaseAudio();
        } catch (error) {
            console.error('Releasing the microphone failed:', ZelkMain.errorText(error));
        }
        if (deepgramSocket) {
            const socket = deepgramSocket;
            deepgramSocket = null;
            try {
                socket.close();
            } catch (error) {
                console.error('Closing the speech connection failed:', error.name);
            }
        }

        if (el.textInput.value.trim() !== '') {
            if (reason === 'user') {
                setTimeout(() => ZelkMain.processMessage(), SEND_AFTER_STOP_MS);
            }
        } else {
            ZelkMain.promptToOneLine();
            setTimeout(ZelkMain.resizeWindow, RESIZE_AFTER_STOP_MS);
        }
    }

    function failStart(why) {
        console.error('Dictation could not start:', why);
        stopRecording('failure');
        el.textInput.placeholder = DENIED_PLACEHOLDER;
    }

    function showTranscript(message) {
        let reply;
        try {
            reply = JSON.parse(message);
        } catch (notJson) {
            console.warn('The speech service sent a message that is not JSON');
            return;
        }
        const channel = reply && reply.channel;
        const first = channel && Array.isArray(channel.alternatives) ? channel.alternatives[0] : undefined;
        const transcript = first && typeof first.transcript === 'string' ? first.transcript : '';
        if (transcript.trim() === '') {
            return;
        }
        if (reply.is_final === true) {
            fullTranscript = fullTranscript ? `${fullTranscript} ${transcript}` : transcript;
            el.textInput.value = fullTranscript;
        } else {
            el.textInput.value = fullTranscript ? `${fullTranscript} ${transcript}` : transcript;
        }
        ZelkMain.autoResize();
    }

    function beginRecording(stream) {
        dictation = 'recording';
        isRecording = true;
        fullTranscript = '';
        el.micBtn.classList.add('recording');
        el.micBtn.textContent = 'stop';
        el.textInput.placeholder = LISTENING_PLACEHOLDER;
        el.textInput.value = '';

        audioContext = new AudioContext({ sampleRate: SAMPLE_RATE });
        sourceNode = audioContext.createMediaStreamSource(stream);
        processorNode = audioContext.createScriptProcessor(BLOCK_SAMPLES, 1, 1);
        processorNode.onaudioprocess = (event) => {
            if (deepgramSocket && deepgramSocket.readyState === WebSocket.OPEN) {
                deepgramSocket.send(toLinear16(event.inputBuffer.getChannelData(0)));
            }
        };
        sourceNode.connect(processorNode);
        // The node writes nothing to its output, so nothing is heard; the connection keeps it running.
        processorNode.connect(audioContext.destination);
    }

    async function startRecording() {
        if (dictation !== 'idle') {
            return;
        }
        const mine = ++generation;
        dictation = 'starting';
        el.stopVoiceBtn.style.display = '';
        el.stopVoiceBtn.classList.remove('hidden');

        let stream;
        try {
            stream = await navigator.mediaDevices.getUserMedia({
                audio: { channelCount: 1, sampleRate: SAMPLE_RATE },
            });
        } catch (error) {
            if (mine === generation) {
                failStart(error && error.name ? error.name : 'no microphone');
            }
            return;
        }
        if (mine !== generation) {
            // Stopped while the microphone was being asked for.
            stream.getTracks().forEach((track) => track.stop());
            return;
        }
        mediaStream = stream;

        let socket;
        try {
            socket = new WebSocket(listenUrl(), ['token', text(settings().DEEPGRAM_API_KEY)]);
        } catch (error) {
            // The error's own text may quote the sub-protocols, which hold the key.
            failStart(`the speech connection cannot be created (${error.name})`);
            return;
        }
        deepgramSocket = socket;
        socket.onopen = () => {
            if (socket !== deepgramSocket) {
                return;
            }
            try {
                beginRecording(stream);
            } catch (error) {
                console.error('Audio processing failed:', ZelkMain.errorText(error));
                stopRecording('error');
            }
        };
        socket.onmessage = (event) => {
            if (socket === deepgramSocket) {
                showTranscript(event.data);
            }
        };
        socket.onerror = () => {
            if (socket === deepgramSocket) {
                console.error('The speech connection failed');
                stopRecording('error');
            }
        };
        socket.onclose = (event) => {
            console.log('The speech connection closed:', event.code);
        };
    }

    // A click while a dictation is still starting is ignored: the stop button ends that one.
    function toggleRecording() {
        if (dictation === 'recording') {
            stopRecording('user');
        } else if (dictation === 'idle') {
            startRecording();
        }
    }

    function getLanguageFromId(id) {
        const match = LANGUAGE_PREFIXES.find(([prefix]) => id.startsWith(prefix));
        return match ? match[1] : 'other';
    }

    function populateVoiceSelect(voices) {
        const groups = new Map();
        for (const entry of voices) {
            const voice = entry !== null && typeof entry === 'object' ? entry : {};
            const id = text(voice.id || voice.name || '');
            const name = text(voice.name || id);
            const language = text(voice.language || getLanguageFromId(id));
            if (!groups.has(language)) {
                groups.set(language, []);
            }
            groups.get(language).push({ id, name });
        }
        el.voiceSelect.replaceChildren();
        for (const language of [...groups.keys()].sort()) {
            const group = document.createElement('optgroup');
            group.label = language;
            for (const { id, name } of groups.get(language)) {
                const option = document.createElement('option');
                option.value = id;
                option.textContent = name;
                option.selected = id === selectedVoice;
                group.appendChild(option);
            }
            el.voiceSelect.appendChild(group);
        }
    }

    async function loadAvailableVoices() {
        const invoke = ZelkMain.getInvoke();
        if (!invoke) {
            return;
        }
        let voices;
        try {
            voices = await invoke('get_available_voices');
        } catch (error) {
            console.error('Voice list failed:', ZelkMain.errorText(error));
            return;
        }
        if (Array.isArray(voices) && voices.length > 0) {
            availableVoices = voices;
            populateVoiceSelect(voices);
        }
    }

    async function testTTS() {
        const shell = window.__SHELL__;
        if (!shell || !shell.core || typeof shell.core.invoke !== 'function') {
            console.error('testTTS: the shell script API is not available');
            return;
        }
        try {
            const audio = await shell.core.invoke('text_to_speech', { text: 'Hello, this is a test', voice: selectedVoice });
            if (!audio) {
                console.warn('testTTS: the answer was empty');
                return;
            }
            await new Audio(`data:audio/wav;base64,${audio}`).play();
        } catch (error) {
            console.error('testTTS failed:', ZelkMain.errorText(error));
        }
    }

    function inert(event) {
        event.preventDefault();
        event.stopPropagation();
    }

    el.micBtn.addEventListener('click', toggleRecording);
    el.stopVoiceBtn.addEventListener('click', (event) => {
        event.stopPropagation();
        if (dictation !== 'idle') {
            stopRecording('user');
        }
    });
    el.voiceModeBtn.addEventListener('click', inert);
    el.voiceToggle.addEventListener('click', inert);
    el.voiceSelect.addEventListener('change', () => {
        selectedVoice = el.voiceSelect.value;
    });

    window.testTTS = testTTS;
    Object.assign(ZelkMain, {
        stopRecording,
        loadAvailableVoices,
        startRecording,
        toggleRecording,
        populateVoiceSelect,
        getLanguageFromId,
        toLinear16,
        isRecording: () => isRecording,
        selectedVoice: () => selectedVoice,
        availableVoices: () => availableVoices,
    });
})();
