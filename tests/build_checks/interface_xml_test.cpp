// The installed interface description, data/com.zolt.PolicyKitKelvane.xml,
// holds byte for byte the interface element that the library generates from
// its own description and that `gdbus introspect --xml` shows for an
// exported skeleton.
#include <gtest/gtest.h>

#include <string>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "policykit_kelvane_generated_dbus.h"
#include "private_bus.h"
#include "service_thread.h"

#ifndef INTERFACE_XML
#error "the build must name the interface XML file"
#endif

namespace kelvane::test {
namespace {

// Holds two independent renderings of one D-Bus interface against the installed file: the one GLib
// writes from the library's interface info, and the one a live object shows to an outside tool.
// The file and the tool's output are cut down to the bare element first, so that whatever
// surrounds it does not count. A separate test parses the file, since equal text alone would not
// show that it is a D-Bus node with a single interface.
constexpr char kInterfaceStart[] = "  <interface name=\"com.zolt.PolicyKitKelvane\">\n";
constexpr char kInterfaceEnd[] = "  </interface>\n";

// A failed read is recorded and yields an empty string, so the caller goes on and fails its own
// comparison too. The buffer from GLib gets its owner before the copy is returned.
std::string read_text(const char *path) {
  gchar *contents = nullptr;
  GUniqueOutPtr<GError> error;
  EXPECT_TRUE(g_file_get_contents(path, &contents, nullptr, error.out())) << error_message(error);
  GUniquePtr<char> owned(contents);
  return contents != nullptr ? contents : "";
}

// The element from its opening line to its closing line, or "" when absent.
std::string interface_element(const std::string &xml) {
  const auto start = xml.find(kInterfaceStart);
  if (start == std::string::npos) return {};
  // Searching from the start found above skips the closing lines of interfaces that come earlier
  // in the text, such as the standard ones gdbus lists.
  const auto end = xml.find(kInterfaceEnd, start);
  if (end == std::string::npos) return {};
  // sizeof counts the terminating NUL, hence the 1 taken off: the closing line adds 15 characters,
  // its newline included.
  return xml.substr(start, end + sizeof kInterfaceEnd - 1 - start);
}

TEST(InterfaceXml, IsADBusNodeWithOneInterface) {
  const std::string file = read_text(INTERFACE_XML);
  GUniqueOutPtr<GError> error;
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(file.c_str(), error.out());
  ASSERT_NE(node, nullptr) << error_message(error);
  ASSERT_NE(node->interfaces, nullptr);
  ASSERT_NE(node->interfaces[0], nullptr);
  EXPECT_STREQ(node->interfaces[0]->name, "com.zolt.PolicyKitKelvane");
  // The array ends with a null entry, so this slot may be read only because the one before it was
  // found filled.
  EXPECT_EQ(node->interfaces[1], nullptr);
  g_dbus_node_info_unref(node);
}

TEST(InterfaceXml, MatchesTheLibrarysDescription) {
  GString *generated = g_string_new(nullptr);
  // The indent of 2 gives the same leading spaces that the two marker lines carry.
  g_dbus_interface_info_generate_xml(policy_kit_kelvane_interface_info(), 2, generated);
  const std::string element(generated->str, generated->len);
  g_string_free(generated, TRUE);
  EXPECT_EQ(interface_element(read_text(INTERFACE_XML)), element);
}

TEST(InterfaceXml, MatchesWhatGdbusIntrospectShows) {
  constexpr char kName[] = "com.zolt.PolicyKitKelvane.XmlCheck";
  ServiceThread service;
  GRef<PolicyKitKelvane> skeleton;
  service.run([&] {
    skeleton = adopt_ref(policy_kit_kelvane_skeleton_new());
    GUniqueOutPtr<GError> error;
    ASSERT_TRUE(g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton.get()),
                                                 service.connection(), kObjectPath, error.out()))
        << error_message(error);
  });
  // The name is taken after the export, so a caller that finds the name also finds the object.
  service.own_name(kName);

  const std::string address = system_bus().address();
  const gchar *argv[] = {"gdbus", "introspect",    "--address", address.c_str(), "--dest",
                         kName,   "--object-path", kObjectPath, "--xml",         nullptr};
  gchar *out = nullptr;
  gchar *err = nullptr;
  gint status = -1;
  GUniqueOutPtr<GError> error;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                           nullptr, &out, &err, &status, error.out()))
      << error_message(error);
  GUniquePtr<char> owned_out(out);
  GUniquePtr<char> owned_err(err);
  // A successful spawn says only that the child ran; how it ended is in the status.
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << err;

  const std::string shown = interface_element(out);
  // An absent element comes back empty, and two empty strings would compare equal below.
  ASSERT_NE(shown, "") << out;
  EXPECT_EQ(interface_element(read_text(INTERFACE_XML)), shown);

  service.run([&] {
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton.get()));
    skeleton.reset();
  });
}

}  // namespace
}  // namespace kelvane::test
