#include "desktop/platform/web_context.hpp"

#include <string>
#include <vector>

#include "common/log.hpp"
#include "desktop/platform/system_language.hpp"

namespace corvane::desktop::platform {

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer handler) {
    static_cast<SchemeHandler*>(handler)->handle(request);
}

// Nothing is ever downloaded: a page that tries gets nothing.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    common::log_warn("Refused a download from the interface");
    webkit_download_cancel(download);
}

}  // namespace

WebContext::WebContext(const std::filesystem::path& website_data, SchemeHandler& assets,
                       SchemeHandler& ipc) {
    const std::string data = website_data.string();
    const std::string cache = (website_data / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    // The interface is served by the program itself; no page cache is worth keeping.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    const std::string asset_scheme(kAssetScheme);
    const std::string ipc_scheme(kIpcScheme);
    webkit_web_context_register_uri_scheme(context_, asset_scheme.c_str(), on_scheme_request,
                                           &assets, nullptr);
    webkit_web_context_register_uri_scheme(context_, ipc_scheme.c_str(), on_scheme_request, &ipc,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Secure, so the interface has a secure context (crypto.subtle, no mixed content);
    // CORS-enabled, so module scripts load and the page may POST to "ipc".
    webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, ipc_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc_scheme.c_str());

    // The session's language, so that the C locale reads as English rather than "C".
    const std::vector<std::string> languages = system_language_tags();
    if (!languages.empty()) {
        std::vector<const gchar*> list;
        for (const std::string& tag : languages) list.push_back(tag.c_str());
        list.push_back(nullptr);
        webkit_web_context_set_preferred_languages(context_, list.data());
    }

    g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), nullptr);
}

WebContext::~WebContext() {
    if (context_ != nullptr) g_object_unref(context_);
}

}  // namespace corvane::desktop::platform
