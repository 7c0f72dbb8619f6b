// The interface description: static, read-only records with reference
// count -1, which GIO neither counts nor frees.
#include "interface_description.h"
#include <policykit_kelvane_generated_dbus.h>

namespace kelvane {
namespace {

// GIO's records hold non-const pointers; nothing ever writes through them.
constexpr gchar *str(const char *text) { return const_cast<gchar *>(text); }

// Being constexpr, this lets the constinit records below be filled in at compile time, so code
// running during static initialisation already sees them complete. The result has reference count
// -1, no annotations and pass_as_variant FALSE; arg("values", "a{ss}") describes a
// string-to-string dictionary.
constexpr ArgEntry arg(const char *name, const char *signature) {
  return ArgEntry{{-1, str(name), str(signature), nullptr}, FALSE};
}

constinit ArgEntry get_parameter_in_name = arg("name", "s");
constinit ArgEntry get_parameter_out_value = arg("value", "s");
constinit ArgEntry get_parameters_in_parameters = arg("parameters", "as");
constinit ArgEntry get_parameters_out_values = arg("values", "a{ss}");
constinit ArgEntry set_parameter_in_name = arg("name", "s");
constinit ArgEntry set_parameter_in_value = arg("value", "s");
constinit ArgEntry set_parameter_out_value = arg("value", "i");
constinit ArgEntry synch_parameters_out_value = arg("value", "i");

// GIO walks these lists until it meets NULL, so the closing nullptr must stay last. The entries
// point at parent_struct, the first member of ArgEntry, which is what allows a cast back to the
// extended record.
constinit GDBusArgInfo *get_parameter_in[] = {&get_parameter_in_name.parent_struct, nullptr};
constinit GDBusArgInfo *get_parameter_out[] = {&get_parameter_out_value.parent_struct, nullptr};
constinit GDBusArgInfo *get_parameters_in[] = {&get_parameters_in_parameters.parent_struct, nullptr};
constinit GDBusArgInfo *get_parameters_out[] = {&get_parameters_out_values.parent_struct, nullptr};
// List order is the order of the values in the message body: name first, then value, giving the
// body signature (ss). Swapping them would still match on type, yet exchange the two strings.
constinit GDBusArgInfo *set_parameter_in[] = {&set_parameter_in_name.parent_struct,
                                              &set_parameter_in_value.parent_struct, nullptr};
constinit GDBusArgInfo *set_parameter_out[] = {&set_parameter_out_value.parent_struct, nullptr};
constinit GDBusArgInfo *synch_parameters_out[] = {&synch_parameters_out_value.parent_struct, nullptr};

constexpr GDBusAnnotationInfo annotation(const char *key, const char *value) {
  return GDBusAnnotationInfo{-1, str(key), str(value), nullptr};
}

constexpr char kCSymbol[] = "org.freedesktop.DBus.GLib.CSymbol";
constexpr char kAsync[] = "org.freedesktop.DBus.GLib.Async";

constinit GDBusAnnotationInfo get_parameter_symbol = annotation(kCSymbol, "policykit_kelvane_get_parameter");
constinit GDBusAnnotationInfo get_parameter_async = annotation(kAsync, "");
constinit GDBusAnnotationInfo get_parameters_symbol =
    annotation(kCSymbol, "policykit_kelvane_get_parameters");
constinit GDBusAnnotationInfo get_parameters_async = annotation(kAsync, "");
constinit GDBusAnnotationInfo set_parameter_symbol = annotation(kCSymbol, "policykit_kelvane_set_parameter");
constinit GDBusAnnotationInfo set_parameter_async = annotation(kAsync, "");
constinit GDBusAnnotationInfo synch_parameters_symbol =
    annotation(kCSymbol, "policykit_kelvane_synch_parameters");
constinit GDBusAnnotationInfo synch_parameters_async = annotation(kAsync, "");

// Annotation lists are NULL-terminated too; a lookup by key would run past the end without the
// nullptr.
constinit GDBusAnnotationInfo *get_parameter_annotations[] = {&get_parameter_symbol, &get_parameter_async,
                                                              nullptr};
constinit GDBusAnnotationInfo *get_parameters_annotations[] = {&get_parameters_symbol, &get_parameters_async,
                                                               nullptr};
constinit GDBusAnnotationInfo *set_parameter_annotations[] = {&set_parameter_symbol, &set_parameter_async,
                                                              nullptr};
constinit GDBusAnnotationInfo *synch_parameters_annotations[] = {&synch_parameters_symbol,
                                                                 &synch_parameters_async, nullptr};

// The handler signal string has to equal the name registered in policy_kit_kelvane_default_init,
// since handler_signal_id falls back to looking the signal up by it.
constinit MethodEntry get_parameter_method = {
    {-1, str("GetParameter"), get_parameter_in, get_parameter_out, get_parameter_annotations},
    "handle-get-parameter",
    FALSE};
constinit MethodEntry get_parameters_method = {
    {-1, str("GetParameters"), get_parameters_in, get_parameters_out, get_parameters_annotations},
    "handle-get-parameters",
    FALSE};
constinit MethodEntry set_parameter_method = {
    {-1, str("SetParameter"), set_parameter_in, set_parameter_out, set_parameter_annotations},
    "handle-set-parameter",
    FALSE};
// SynchParameters takes nothing: its in-argument list is NULL, not empty.
constinit MethodEntry synch_parameters_method = {
    {-1, str("SynchParameters"), nullptr, synch_parameters_out, synch_parameters_annotations},
    "handle-synch-parameters",
    FALSE};

// The order must match the HandlerSignal enum, because handler_signal_id uses the position found
// here as the index into handler_signals: set_parameter_method sits at 2, which is kSetParameter.
// That loop also reads kSignalCount entries without checking for NULL, so a method is added or
// removed in both places together.
constinit GDBusMethodInfo *methods[] = {
    &get_parameter_method.parent_struct, &get_parameters_method.parent_struct,
    &set_parameter_method.parent_struct, &synch_parameters_method.parent_struct, nullptr};

// The three null pointers after methods stand for no D-Bus signals, no properties and no
// annotations.
constinit InterfaceEntry interface = {{-1, str(kInterfaceName), methods, nullptr, nullptr, nullptr},
                                      kHyphenatedName};

}  // namespace

const InterfaceEntry &interface_entry() noexcept { return interface; }

}  // namespace kelvane

extern "C" {

// The pointer is to static storage and stays valid for the whole run. It addresses the first
// member of InterfaceEntry, so it may be cast back to reach hyphenated_name.
GDBusInterfaceInfo *policy_kit_kelvane_interface_info(void) { return &kelvane::interface.parent_struct; }

// With property_id_begin 1 the result is 0, and a caller that continues from the result plus one
// starts at 1 again, leaving no gap in its ids.
guint policy_kit_kelvane_override_properties(GObjectClass * /*klass*/, guint property_id_begin) {
  // No properties to override: the last id taken is the one before the first.
  return property_id_begin - 1;
}

}  // extern "C"
