// The main page's dictation and voice controls (src/main-dictation.js) against a local stand-in of the
// speech service (a secure WebSocket server on loopback), with Chromium's fake microphone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ORIGIN, usePages } from './harness.mjs';
import { startWssServer } from './wss-server.mjs';

const service = await startWssServer();
// The fake device stands in for a microphone; whether the page may use it is each test's grant.
const pages = usePages({ args: () => [...service.browserArgs(), '--use-fake-device-for-media-stream'] });

const KEY = '0123456789abcdef0123456789abcdef01234567';
const LISTEN = '/v1/listen';

async function openMain({ microphone = true, answers = {} } = {}) {
    const p = await pages.open('index.html', {
        viewport: { width: 800, height: 800 },
        settings: { backendHost: 'backend.invalid', sttHost: service.host, DEEPGRAM_API_KEY: KEY },
        answers: { get_access_token: { reject: 'No access token' }, ...answers },
    });
    if (microphone) {
        await p.context.grantPermissions(['microphone'], { origin: ORIGIN });
    }
    await p.page.addStyleTag({ content: '* { transition: none !important; animation: none !important; }' });
    await p.evaluate(() => window.toggleExpansion());
    return p;
}

function controls(p) {
    return p.evaluate(() => {
        const e = window.ZelkMain.el;
        return {
            mic: e.micBtn.textContent,
            micRecording: e.micBtn.classList.contains('recording'),
            stopShown: e.stopVoiceBtn.style.display !== 'none' && !e.stopVoiceBtn.classList.contains('hidden'),
            placeholder: e.textInput.placeholder,
            prompt: e.textInput.value,
            recording: window.ZelkMain.isRecording(),
        };
    });
}

function transcript(text, isFinal) {
    return JSON.stringify({ type: 'Results', channel: { alternatives: [{ transcript: text, confidence: 0.9 }] }, is_final: isFinal });
}

test('samples become 16-bit little-endian integers, scaled, held to range and cut towards zero', async () => {
    const p = await openMain({ microphone: false });
    const values = [1.0, -1.0, 0.5, -0.25, 0.1, -0.1, 1.5, -3, 0];
    const converted = await p.evaluate((v) => {
        const bytes = new DataView(window.ZelkMain.toLinear16(new Float32Array(v)));
        return { length: bytes.byteLength, samples: v.map((_, i) => bytes.getInt16(i * 2, true)) };
    }, values);
    assert.deepEqual(converted, { length: values.length * 2, samples: [32767, -32768, 16384, -8192, 3276, -3276, 32767, -32768, 0] });
    await p.close();
});

test('a dictation connects with the query and key, streams 8,192-byte blocks, writes transcripts and sends on stop', async () => {
    service.reset();
    const p = await openMain({ answers: { send_chat_message: { pending: true } } });
    await p.page.click('#micBtn');
    assert.equal((await controls(p)).stopShown, true);
    await service.waitFor(() => service.clients(LISTEN).length === 1, 'the speech connection');
    const client = service.clients(LISTEN)[0];
    assert.equal(client.url, '/v1/listen?encoding=linear16&sample_rate=16000&channels=1&model=nova-3&language=en&' +
        'interim_results=true&punctuate=true&smart_format=true&endpointing=500&vad_events=true&utterance_end_ms=2000');
    assert.deepEqual(client.protocols, ['token', KEY]);
    await p.waitFor(() => window.ZelkMain.isRecording());
    assert.deepEqual(await controls(p), {
        mic: 'stop', micRecording: true, stopShown: true, placeholder: 'Listening...', prompt: '', recording: true,
    });
    // The labels of both buttons are whole.
    assert.deepEqual(await p.evaluate(() => ['micBtn', 'stopVoiceBtn'].map((id) => {
        const b = document.getElementById(id);
        return b.scrollWidth <= b.clientWidth;
    })), [true, true]);
    await service.waitFor(() => client.received.length >= 2, 'two audio blocks');
    assert.ok(client.received.every((frame) => Buffer.isBuffer(frame) && frame.length === 8192));

    const steps = [
        [transcript('hello', false), 'hello'],
        ['not json', 'hello'],
        [JSON.stringify({ type: 'UtteranceEnd' }), 'hello'],
        [transcript('   ', true), 'hello'],
        [transcript('hello world', true), 'hello world'],
        [transcript('how', false), 'hello world how'],
        [transcript('how are you', true), 'hello world how are you'],
    ];
    for (const [message, prompt] of steps) {
        client.ws.send(message);
        client.ws.send(transcript('', false));
        await p.waitFor((expected) => document.getElementById('textInput').value === expected, prompt);
    }
    assert.ok(!p.console.some((m) => m.text.includes(KEY)));

    await p.page.click('#micBtn');
    assert.deepEqual(await controls(p), {
        mic: 'mic', micRecording: false, stopShown: false, placeholder: 'Type or speak your message...',
        prompt: 'hello world how are you', recording: false,
    });
    await service.waitFor(() => client.closed, 'the closed connection');
    await p.tick(499);
    assert.deepEqual(await p.invokes('send_chat_message'), []);
    await p.tick(1);
    assert.deepEqual((await p.invokes('send_chat_message')).map((c) => c.args), [{ message: 'hello world how are you' }]);
    await p.close();
});

test('stopping with a blank prompt sends nothing and resizes the window 50 ms later', async () => {
    service.reset();
    const p = await openMain();
    await p.page.click('#micBtn');
    await p.waitFor(() => window.ZelkMain.isRecording());
    const before = (await p.windowCalls('setSize')).length;
    await p.page.click('#stopVoiceBtn');
    await p.tick(49);
    assert.equal((await p.windowCalls('setSize')).length, before);
    await p.tick(1);
    assert.equal((await p.windowCalls('setSize')).length, before + 1);
    await p.tick(1000);
    assert.deepEqual(await p.invokes('send_chat_message'), []);
    await p.close();
});

test('a refused microphone: "Microphone access denied", no stop button, no connection', async () => {
    service.reset();
    const p = await openMain({ microphone: false });
    await p.page.click('#micBtn');
    await p.waitFor(() => document.getElementById('textInput').placeholder === 'Microphone access denied');
    assert.deepEqual(await controls(p), {
        mic: 'mic', micRecording: false, stopShown: false, placeholder: 'Microphone access denied', prompt: '', recording: false,
    });
    assert.deepEqual(service.attempts(LISTEN), []);
    await p.close();
});

test('a second click while starting starts nothing; a stop while connecting releases the microphone', async () => {
    service.reset();
    const p = await openMain();
    // The service is slow to answer, so the dictation stays in its start while the test clicks.
    await p.evaluate(() => {
        window.__tracks = [];
        const original = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
        navigator.mediaDevices.getUserMedia = async (c) => {
            const stream = await original(c);
            window.__tracks.push(...stream.getTracks());
            return stream;
        };
    });
    service.hold = true;
    await p.page.click('#micBtn');
    await service.waitFor(() => service.attempts(LISTEN).length === 1, 'the first connection');
    await p.page.click('#micBtn');
    assert.equal((await controls(p)).stopShown, true);
    await p.page.click('#stopVoiceBtn');
    await p.waitFor(() => window.__tracks.length === 1 && window.__tracks[0].readyState === 'ended');
    service.release();
    await service.waitFor(() => service.clients(LISTEN).every((c) => c.closed), 'the dropped connection');
    assert.equal(service.attempts(LISTEN).length, 1);
    assert.deepEqual(await controls(p), {
        mic: 'mic', micRecording: false, stopShown: false, placeholder: 'Type or speak your message...', prompt: '', recording: false,
    });
    await p.close();
});

test('a connection error stops the dictation with the usual placeholder', async () => {
    service.reset();
    service.refuse = 401;
    const p = await openMain();
    await p.page.click('#micBtn');
    await service.waitFor(() => service.attempts(LISTEN).length === 1, 'the refused handshake');
    await p.waitFor(() => document.getElementById('stopVoiceBtn').style.display === 'none');
    assert.deepEqual(await controls(p), {
        mic: 'mic', micRecording: false, stopShown: false, placeholder: 'Type or speak your message...', prompt: '', recording: false,
    });
    await p.close();
});

test('voices are grouped by language in ascending order, the choice is kept, and voice mode does nothing', async () => {
    const voices = [
        { id: 'en_US-amy-medium', name: 'Amy', language: 'en-US' },
        { id: 'de_DE-thorsten-medium', name: 'Thorsten', language: 'de-DE' },
        { id: 'en_US-lessac-medium', name: 'Lessac', language: 'en-US' },
        { id: 'fr_FR-siwis-medium', name: 'Siwis' },
        { name: 'nameless-id' },
        { id: 'xx_1' },
    ];
    const p = await openMain({ microphone: false, answers: { get_available_voices: { value: voices }, text_to_speech: { value: '' } } });
    await p.tick(4000);
    await p.waitForInvokes('get_available_voices');
    await p.waitFor(() => document.querySelectorAll('#voiceSelect optgroup').length > 0);
    const groups = await p.evaluate(() => [...document.querySelectorAll('#voiceSelect optgroup')].map((g) => [
        g.label, [...g.querySelectorAll('option')].map((o) => [o.value, o.textContent, o.selected])]));
    assert.deepEqual(groups, [
        ['de-DE', [['de_DE-thorsten-medium', 'Thorsten', false]]],
        ['en-US', [['en_US-amy-medium', 'Amy', false], ['en_US-lessac-medium', 'Lessac', true]]],
        ['fr', [['fr_FR-siwis-medium', 'Siwis', false]]],
        ['other', [['nameless-id', 'nameless-id', false], ['xx_1', 'xx_1', false]]],
    ]);
    await p.evaluate(() => document.getElementById('responseArea').classList.add('active'));
    await p.page.selectOption('#voiceSelect', 'de_DE-thorsten-medium');
    await p.evaluate(() => window.testTTS());
    assert.deepEqual((await p.invokes('text_to_speech')).map((c) => c.args), [{ text: 'Hello, this is a test', voice: 'de_DE-thorsten-medium' }]);

    const before = await p.calls();
    await p.page.click('#voiceModeBtn');
    await p.page.click('#voiceToggle');
    assert.deepEqual(await p.calls(), before);
    await p.close();
});

test('a rejected or empty voice list keeps the one default voice', async () => {
    for (const answer of [{ reject: 'Failed to fetch voices: refused' }, { value: [] }]) {
        const p = await openMain({ microphone: false, answers: { get_available_voices: answer } });
        await p.tick(4000);
        await p.waitForInvokes('get_available_voices');
        const options = await p.evaluate(() => [...document.querySelectorAll('#voiceSelect option')].map((o) => [o.value, o.textContent]));
        assert.deepEqual(options, [['en_US-lessac-medium', 'Lessac (US English)']]);
        await p.close();
    }
});
