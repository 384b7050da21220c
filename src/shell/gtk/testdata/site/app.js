"use strict";
window.fixtureAppRan = true;
