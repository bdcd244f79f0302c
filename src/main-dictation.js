// Filled in by the main page's dictation script; the frame (main-window.js) calls its hooks when present.
'use strict';
