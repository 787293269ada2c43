/*
 * Serves the local origin's scheme from the asset resolver. Each request path goes to the
 * resolver, and the file it returns becomes a 200 response with its content type and any
 * Content-Security-Policy; when no file comes back, the request fails as not found.
 * register_local_scheme installs the handler and marks the scheme as secure, local and
 * CORS-enabled.
 */
#include "framework/local_scheme.hpp"

#include <libsoup/soup.h>

#include <string>

#include "framework/local_origin.hpp"

namespace velmora::framework {
namespace {

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* assets = static_cast<const AssetResolver*>(user_data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is served as the root, "/".
  std::string_view p = path && *path ? path : "/";
  // An empty resolver serves nothing, so every request then fails as not found.
  std::optional<Asset> asset = (*assets) ? (*assets)(p) : std::nullopt;
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no local file at %s", p.data());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = asset->bytes.size();
  // g_bytes_new copies the bytes, so the asset may go when this returns; the stream holds its own
  // reference, hence the unref.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header list is set even when empty, so a file without a policy is sent without that
  // header.
  if (!asset->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_local_scheme(WebKitWebContext* context, const AssetResolver* assets) {
  std::string scheme(kLocalScheme);
  // The resolver goes in as user data with no destroy notify, so it stays owned by the caller.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, const_cast<AssetResolver*>(assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Local: no page of another scheme may load, frame or navigate to the shell's
  // documents, which the permission table trusts with every command. The window's own
  // start load has no page behind it and still goes through.
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace velmora::framework
