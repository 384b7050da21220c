/*
 * Serves the page scheme from the context's embedded files. make_web_context registers serve_page
 * with a heap PageSite, which holds copies of the assets and the security policy and is freed by
 * the destroy notify once the web context lets go. For each request, serve_page asks serve_asset
 * about the path. It answers with a not-found error, or with a 200 response that carries the body,
 * the content type and the headers serve_asset returned.
 */
#include "src/shell/gtk/page_scheme.h"

#include <libsoup/soup.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/context/serve.h"
#include "src/shell/gtk/glib_ptr.h"

namespace tessway::shell::gtk {

namespace {

// What the page scheme's handler needs; owned by the web context, which may outlive the application.
struct PageSite {
  AssetSet assets;
  SecurityPolicy policy;
};

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto& site = *static_cast<PageSite*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is served as the root.
  std::optional<AssetResponse> response = serve_asset(site.assets, site.policy, path ? path : "/");
  if (!response) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The body moves to the heap so GBytes can wrap it without copying; the free function deletes
  // the vector when the last reference to the bytes goes.
  auto* body = new std::vector<std::uint8_t>(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer b) { delete static_cast<std::vector<std::uint8_t>*>(b); }, body);
  GObjectPtr<GInputStream> stream{g_memory_input_stream_new_from_bytes(bytes)};
  // Read before the local reference is dropped; the memory stream holds its own reference to the
  // bytes.
  const gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);

  GObjectPtr<WebKitURISchemeResponse> answer{webkit_uri_scheme_response_new(stream.get(), size)};
  // Copied into a std::string so that both calls below get a NUL-terminated string.
  const std::string content_type(response->content_type);
  webkit_uri_scheme_response_set_status(answer.get(), SOUP_STATUS_OK, nullptr);
  webkit_uri_scheme_response_set_content_type(answer.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The content type is also sent as a header of its own, next to the response's content type.
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  for (const Header& header : response->headers) {
    soup_message_headers_append(headers, header.name.c_str(), header.value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

}  // namespace

WebKitWebContext* make_web_context(const AppContext& context) {
  WebKitWebContext* web_context = webkit_web_context_new();
  const std::string scheme(PAGE_SCHEME);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_page,
                                         new PageSite{context.assets, context.security},
                                         [](gpointer site) { delete static_cast<PageSite*>(site); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Without both, newer WebKitGTK refuses top-level navigations to the scheme and treats its pages as
  // insecure.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Cross-origin requests to the scheme are allowed as well.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return web_context;
}

}  // namespace tessway::shell::gtk
