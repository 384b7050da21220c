"use strict";
window.fixtureApp = 2;
