#include "platform/credentials.h"

#include <libsecret/secret.h>

#include <cstring>
#include <string_view>

namespace vuvo::platform {
namespace {

// The entry is found by its two attributes; the schema name keeps our entries apart from other
// programs' ones with the same attribute names.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.vuvo.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// GLib's message names the D-Bus failure; it never carries the secret (only attributes travel in
// the calls that can fail before the value is sent).
Result<void> storage_failure(std::string_view what, GError* error) {
  std::string message(what);
  if (error != nullptr) {
    message += ": ";
    message += error->message;
    g_error_free(error);
  }
  return fail("storage", message);
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<void> write(const std::string& target, const std::string& user, const SecretText& secret) override {
    // The value travels as a SecretValue made straight from our buffer: libsecret copies it into its
    // own locked, wiped memory, and no NUL-terminated copy of it is made here.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    GHashTable* attributes = secret_attributes_build(schema(), "target", target.c_str(), "user", user.c_str(), nullptr);
    const std::string label = target + " (" + user + ")";
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    gboolean stored = FALSE;
    if (service != nullptr) {
      stored = secret_service_store_sync(service, schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                         nullptr, &error);
      g_object_unref(service);
    }
    g_hash_table_unref(attributes);
    secret_value_unref(value);
    if (!stored) return storage_failure("credential store: write failed", error);
    return ok();
  }

  Result<std::optional<SecretText>> read(const std::string& target, const std::string& user) override {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "target", target.c_str(), "user",
                                               user.c_str(), nullptr);
    if (error != nullptr) {
      if (found != nullptr) secret_password_free(found);
      auto failed = storage_failure("credential store: read failed", error);
      return std::unexpected(failed.error());
    }
    if (found == nullptr) return std::optional<SecretText>();
    SecretText secret{std::string_view(found, std::strlen(found))};
    secret_password_free(found);  // wipes libsecret's copy
    return std::optional<SecretText>(std::move(secret));
  }

  Result<void> remove(const std::string& target, const std::string& user) override {
    GError* error = nullptr;
    // FALSE without an error means there was nothing to remove, which is what the caller wants.
    secret_password_clear_sync(schema(), nullptr, &error, "target", target.c_str(), "user", user.c_str(), nullptr);
    if (error != nullptr) return storage_failure("credential store: delete failed", error);
    return ok();
  }
};

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
constexpr gint kBusCallLimitMs = 500;

// The bus's own answer to one of its methods; null on any failure.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* arguments, const char* reply_type) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, arguments, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                     kBusCallLimitMs, nullptr, nullptr);
}

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store() { return std::make_unique<SecretServiceStore>(); }

Result<void> probe_credential_store() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return storage_failure("no session bus", error);
  bool there = false;
  if (GVariant* owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kSecretServiceName), "(b)")) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    there = has_owner != FALSE;
    g_variant_unref(owned);
  }
  // Not running yet is fine when the bus starts it on the first call.
  if (!there) {
    if (GVariant* names = ask_bus(bus, "ListActivatableNames", nullptr, "(as)")) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &iter);
      while (!there && g_variant_iter_next(iter, "&s", &name)) there = std::strcmp(name, kSecretServiceName) == 0;
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  g_object_unref(bus);
  if (!there) return fail("storage", std::string("no Secret Service (") + kSecretServiceName + ") on the session bus");
  return ok();
}

}  // namespace vuvo::platform
