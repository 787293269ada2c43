// Credential store over the freedesktop Secret Service (libsecret).
//
// Reads and deletions go through the item-search API with unlocking: the simple
// password API reports an entry in a locked collection exactly like a missing one (a
// read would then mint a new payload key and orphan every stored row; a clear would
// leave the offline password behind). A match that stays locked is a failure, never
// "no entry".
#include <libsecret/secret.h>

#include <memory>

#include "platform/credential_store.hpp"
#include "platform/utf8.hpp"

namespace velmora::platform {
namespace {

// Entries match on the service and username attributes only. SECRET_SCHEMA_DONT_MATCH_NAME lets
// items stored under another schema name match as well.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.velmora.planner.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Deleters for GLib-allocated objects, so each reference is released on every return path.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  // Frees the list and drops the reference held on each item.
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

// GLib may fail without setting an error, in which case the message falls back to a fixed text.
std::string error_text(GError* error) { return error && error->message ? error->message : "unknown error"; }

CredentialError no_access(std::string text) {
  return CredentialError::failure(std::string(kNoAccessPrefix) + text);
}
CredentialError platform_failure(std::string text) {
  return CredentialError::failure(std::string(kPlatformFailurePrefix) + text);
}

// Opens a session with the Secret Service on each call. Failing to reach it counts as no access
// rather than as a platform failure.
CredentialResult<std::unique_ptr<SecretService, GObjectUnref>> connect() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!service) return std::unexpected(no_access(error_text(error.get())));
  return std::unique_ptr<SecretService, GObjectUnref>(service);
}

class SecretEntry final : public CredentialEntry {
 public:
  SecretEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}

  CredentialResult<std::string> get_password() override {
    // The search also loads the secrets. The list here holds at least one item, and only the first
    // match is read.
    auto items = unlocked_items(SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return std::unexpected(items.error());
    auto* item = static_cast<SecretItem*>((*items)->data);
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) {
      // Secrets load with the search; a missing one means the item could not be read.
      GError* load_raw = nullptr;
      // A load error supplies its own message; if there is none and the value is still missing, a
      // fixed message is used.
      secret_item_load_secret_sync(item, nullptr, &load_raw);
      std::unique_ptr<GError, GErrorFree> load_error(load_raw);
      if (load_error) return std::unexpected(platform_failure(error_text(load_error.get())));
      value.reset(secret_item_get_secret(item));
      if (!value) return std::unexpected(platform_failure("the secret of the entry could not be read"));
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // A null value buffer reads as an empty secret.
    std::string_view text(bytes ? bytes : "", bytes ? length : 0);
    if (!is_valid_utf8(text)) return std::unexpected(CredentialError::failure(std::string(kNotUtf8Message)));
    return std::string(text);
  }

  CredentialResult<void> set_password(std::string_view secret) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    // The secret is passed with its length, so it needs no NUL terminator. An empty view may have
    // a null data pointer, which is replaced by an empty literal.
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(secret.data() ? secret.data() : "", static_cast<gssize>(secret.size()), "text/plain"));
    // The label shown in the keyring reads user.service, the same shape as the Windows target
    // name.
    std::string label = user_ + "." + service_;
    GError* raw = nullptr;
    auto attrs = attributes();
    // Stores into the default collection; an item there with the same attributes is updated
    // instead of duplicated.
    gboolean ok = secret_service_store_sync(service->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value.get(), nullptr, &raw);
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!ok) return std::unexpected(platform_failure(error_text(error.get())));
    return {};
  }

  CredentialResult<void> delete_credential() override {
    auto items = unlocked_items(SECRET_SEARCH_ALL);
    if (!items) return std::unexpected(items.error());
    // Every matching item is deleted. The first failure stops the loop and leaves the later items
    // in place.
    for (GList* l = items->get(); l; l = l->next) {
      GError* raw = nullptr;
      secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw);
      std::unique_ptr<GError, GErrorFree> error(raw);
      if (error) return std::unexpected(platform_failure(error_text(error.get())));
    }
    return {};
  }

 private:
  // The entry's items, unlocked first (which may prompt the user). A match that stays
  // locked is a failure, never "no entry".
  CredentialResult<std::unique_ptr<GList, ItemListFree>> unlocked_items(int flags) const {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    GError* raw = nullptr;
    auto attrs = attributes();
    std::unique_ptr<GList, ItemListFree> items(
        secret_service_search_sync(service->get(), schema(), attrs.get(),
                                   static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | flags), nullptr, &raw));
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (error) return std::unexpected(platform_failure(error_text(error.get())));
    // An empty result comes back as a null list, and this is the only no_entry case for reads and
    // deletions.
    if (!items) return std::unexpected(CredentialError::no_entry());
    // Any match still locked after unlocking fails the whole call, even when other matches are
    // unlocked.
    for (GList* l = items.get(); l; l = l->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(l->data)))
        return std::unexpected(no_access("the collection that holds the entry is locked"));
    }
    return items;
  }

  // The table points into service_ and user_ without copying them, so it must not outlive this
  // entry; each caller releases it before returning.
  std::unique_ptr<GHashTable, HashUnref> attributes() const {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("username"), const_cast<char*>(user_.c_str()));
    return std::unique_ptr<GHashTable, HashUnref>(attrs);
  }

  std::string service_;
  std::string user_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  CredentialResult<std::unique_ptr<CredentialEntry>> open(std::string_view service, std::string_view user) override {
    // Attribute values travel as C strings; an embedded NUL would silently address
    // another entry.
    if (service.find('\0') != std::string_view::npos || user.find('\0') != std::string_view::npos)
      return std::unexpected(platform_failure("invalid entry name"));
    // Nothing is contacted on open; the service is first reached by the entry's first operation.
    return std::make_unique<SecretEntry>(std::string(service), std::string(user));
  }
};

}  // namespace

// One store for the process, built on first use.
CredentialStore& CredentialStore::system() {
  static SecretServiceStore store;
  return store;
}

}  // namespace velmora::platform
