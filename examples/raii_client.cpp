// A C++ client of the library's C ABI, with every GLib resource held by an
// owner that releases it: std::unique_ptr with GLib's release functions.
//
//   raii_client NAME VALUE
//
// Writes NAME through a typed proxy, reads it back through the proxy and
// through the one-shot call, and prints what it got. Errors are GError
// values turned into a message and exit status 1.
#include <parameter_client.h>
#include <policykit_kelvane_generated_dbus.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
  void operator()(GError *error) const { g_error_free(error); }
};
struct StringFree {
  void operator()(gchar *string) const { g_free(string); }
};

using Proxy = std::unique_ptr<PolicyKitKelvane, ObjectUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;
using String = std::unique_ptr<gchar, StringFree>;

// Fills an Error from a GError ** out-parameter when it goes out of scope.
class ErrorOut {
 public:
  explicit ErrorOut(Error &target) : target_(target) {}
  ~ErrorOut() { target_.reset(error_); }
  ErrorOut(const ErrorOut &) = delete;
  ErrorOut &operator=(const ErrorOut &) = delete;
  operator GError **() { return &error_; }

 private:
  Error &target_;
  GError *error_ = nullptr;
};

int fail(const char *what, const Error &error) {
  std::fprintf(stderr, "%s: %s\n", what, error ? error->message : "failed");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: raii_client NAME VALUE\n");
    return 2;
  }
  const char *name = argv[1];
  const char *value = argv[2];

  Error error;
  Proxy proxy(policy_kit_kelvane_proxy_new_for_bus_sync(
      G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, "com.zolt.PolicyKitKelvane",
      "/com/zolt/PolicyKitKelvane", nullptr, ErrorOut(error)));
  if (!proxy) return fail("proxy", error);

  gint result = 0;
  if (!policy_kit_kelvane_call_set_parameter_sync(proxy.get(), name, value, &result, nullptr,
                                                  ErrorOut(error)))
    return fail("SetParameter", error);
  std::printf("SetParameter = %d\n", result);

  gchar *out = nullptr;
  if (!policy_kit_kelvane_call_get_parameter_sync(proxy.get(), name, &out, nullptr, ErrorOut(error)))
    return fail("GetParameter", error);
  String through_proxy(out);
  std::printf("GetParameter = %s\n", through_proxy.get());

  // The one-shot call logs its own failures and gives nullptr.
  String one_shot(policykit_kelvane_get_param(name));
  if (!one_shot) return 1;
  std::printf("policykit_kelvane_get_param = %s\n", one_shot.get());
  return std::string(one_shot.get()) == through_proxy.get() ? 0 : 1;
}
