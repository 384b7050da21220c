// The status snapshot: the one JSON object through which the page learns the program's state, built anew
// for every reply that carries it.
#pragma once

#include "src/base/json.h"
#include "src/base/runtime.h"
#include "src/main/host.h"
#include "src/shell/app.h"

namespace tessway {

// The agent's "status" object (or {"error": text} after a failed start-up or a failed "status" request),
// with "mode", "version", "startup", "startupManaged", "packaged" and "updates" written over it. Never
// fails. Holds `startup_error` across the agent request, so snapshots ask the agent one at a time and a
// start-up failure is not recorded meanwhile; queries the login item on the calling thread.
//
// A "status" result that is neither an object nor null cannot carry the native keys; it gives
// {"error": "Invalid agent response"} instead, so the page shows that something is wrong rather than an
// empty state.
Task<json::Object> status_snapshot(shell::App& app, Host host);

}  // namespace tessway
