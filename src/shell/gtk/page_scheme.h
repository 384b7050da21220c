// The page's own scheme in the web view: the embedded files served under it, with the security policy's
// headers, and the scheme registered as secure.
#pragma once

#include <webkit2/webkit2.h>

#include "src/context/app_context.h"

namespace tessway::shell::gtk {

// A web context that serves the context's embedded files under the page scheme; the caller owns it.
WebKitWebContext* make_web_context(const AppContext& context);

}  // namespace tessway::shell::gtk
