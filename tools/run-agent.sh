#!/bin/sh
# `make run`: starts the agent built in build/dev.
#
# Without ZELK_BACKEND_HOST the agent talks to the stand-in backend (tools/backend/server.mjs), started
# here on a free loopback port with a certificate authority made for this run; the agent trusts that
# authority through SSL_CERT_FILE. The demo credentials are printed, and the stand-in pushes a sample
# notification on each stream the agent opens. With ZELK_BACKEND_HOST set, the agent talks to that host
# and nothing is started.
#
# Without a DISPLAY the agent runs on a private Xvfb server with its own D-Bus session
# (tests/support/with-display); nothing is shown then, but the agent runs and logs as usual.
#
# ZELK_AGENT_BIN overrides the agent binary. The stand-in backend stops when the agent ends.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
agent=${ZELK_AGENT_BIN:-$root/build/dev/bin/zelk-desktop-agent}
if [ ! -x "$agent" ]; then
    echo "run-agent: $agent is not built yet; run 'make build' first" >&2
    exit 1
fi

work=$(mktemp -d)
backend_pid=
cleanup() {
    if [ -n "$backend_pid" ]; then
        kill "$backend_pid" 2>/dev/null || true
        wait "$backend_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${ZELK_BACKEND_HOST:-}" ]; then
    sh "$root/tools/backend/make-certs.sh" "$work/certs"
    # The server reports its port in its first line; a fifo lets us wait for exactly that line, and an
    # early end of the server shows up as the end of the fifo.
    mkfifo "$work/started"
    node "$root/tools/backend/server.mjs" --certs "$work/certs" --demo </dev/null >"$work/started" &
    backend_pid=$!
    exec 3<"$work/started"
    if ! IFS= read -r started <&3; then
        echo "run-agent: the stand-in backend did not start" >&2
        exit 1
    fi
    fields=$(printf '%s' "$started" | node -e '
        let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => {
            const j = JSON.parse(s);
            console.log(`${j.host}:${j.port} ${j.demo.email} ${j.demo.password}`);
        });')
    set -- $fields
    ZELK_BACKEND_HOST=$1
    SSL_CERT_FILE=$work/certs/ca.pem
    # Dictation goes to the stand-in's speech service too, unless another one is named.
    if [ -z "${ZELK_STT_HOST:-}" ]; then
        ZELK_STT_HOST=$ZELK_BACKEND_HOST
        DEEPGRAM_API_KEY=${DEEPGRAM_API_KEY:-0000000000000000000000000000000000000000}
    fi
    export ZELK_BACKEND_HOST SSL_CERT_FILE ZELK_STT_HOST DEEPGRAM_API_KEY
    echo "run-agent: stand-in backend at https://$ZELK_BACKEND_HOST"
    echo "run-agent: sign in with e-mail $2 and password $3"
fi

if [ -z "${DISPLAY:-}" ]; then
    echo "run-agent: no DISPLAY; running on a private Xvfb server"
    "$root/tests/support/with-display" "$agent" 3<&-
else
    "$agent" 3<&-
fi
