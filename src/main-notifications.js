// Filled in by the main page's notifications script; the frame (main-window.js) calls its hooks when present.
'use strict';
