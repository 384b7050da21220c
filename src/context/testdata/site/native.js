"use strict";
window.fixtureNative = 1;
