// The core of kelvaned: name rules, the store file, authorization, and the
// service object exported on a real bus (and on a peer-to-peer connection)
// and called through the library's typed proxy and object manager client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <policykit_kelvane_generated_dbus.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <memory>

#include "caller_credentials.h"
#include "awkward_values.h"
#include "glib_ptr.h"
#include "kelvane_names.h"
#include "listing_reply.h"
#include "message_limits.h"
#include "log_capture.h"
#include "name_rules.h"
#include "kelvane_interface.h"
#include "store.h"
#include "private_bus.h"
#include "service_support.h"
#include "service_thread.h"
#include "store_directory.h"
#include "store_limits.h"

namespace kelvane::test {
namespace {

using service::ParameterMap;
using service::ParameterStore;
using service::StoreError;
using service::StoreText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// --- Name and value rules --------------------------------------------------

struct NameCase {
  std::string name;
  std::string refusal;  // empty: the name is valid
};

class NameRules : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameRules, AcceptsOrExplains) {
  // check_name returns nothing for a valid name and the complete sentence for a refused one, which
  // is why the failure branch can compare the whole text instead of a mere yes or no.
  auto why = check_name(GetParam().name);
  if (GetParam().refusal.empty())
    EXPECT_FALSE(why) << *why;
  else
    EXPECT_EQ(why.value_or("(accepted)"), GetParam().refusal);
}

// The length limit is inclusive: 255 bytes pass, 256 don't. A refusal names the first offending
// byte only, escaped where it is not printable ASCII, so the two-byte “é” is shown whole as
// \303\251 but blamed on \303.
INSTANTIATE_TEST_SUITE_P(
    Table, NameRules,
    ::testing::Values(
        NameCase{"a", ""}, NameCase{"7up", ""}, NameCase{"net.example/path:x-y_z", ""},
        NameCase{std::string(255, 'n'), ""}, NameCase{"", "The parameter name is empty"},
        NameCase{std::string(256, 'n'),
                 "The parameter name is 256 bytes long; at most 255 bytes are allowed"},
        NameCase{".hidden", "The parameter name “.hidden” does not start with a letter or a digit"},
        NameCase{"_x", "The parameter name “_x” does not start with a letter or a digit"},
        NameCase{"a b", "The parameter name “a b” contains “ ”; only A-Z a-z 0-9 _ . - : / are allowed"},
        NameCase{"a=b", "The parameter name “a=b” contains “=”; only A-Z a-z 0-9 _ . - : / are allowed"},
        NameCase{"a[de]", "The parameter name “a[de]” contains “[”; only A-Z a-z 0-9 _ . - : / are allowed"},
        NameCase{"two\nlines",
                 "The parameter name “two\\nlines” contains “\\n”; only A-Z a-z 0-9 _ . - : / are allowed"},
        NameCase{
            "é",
            "The parameter name “\\303\\251” contains “\\303”; only A-Z a-z 0-9 _ . - : / are allowed"}));

// The limit itself is still allowed: 65536 of 65536 passes, and one byte more is refused with both
// numbers in the message.
TEST(ValueRules, RefusesOnlyWhatIsTooLarge) {
  EXPECT_FALSE(check_value_size("n", 65536, 65536));
  EXPECT_EQ(check_value_size("n", 65537, 65536).value_or(""),
            "The value for “n” is 65537 bytes long; at most 65536 bytes are allowed");
}

TEST(DisplayName, KeepsValidNamesAndDefusesOthers) {
  EXPECT_EQ(display_name("net.example/x"), "net.example/x");
  // A newline in a name could otherwise start what looks like a new log line; escaped, the name
  // stays on the line it is quoted in.
  EXPECT_EQ(display_name("forged\nkelvaned-Message: line"), "forged\\nkelvaned-Message: line");
  // Each of these bytes is shown as four characters, so the result has to be cut. The last check
  // takes seven bytes, four for one escape and three for the ellipsis in UTF-8, which proves that
  // the cut falls between escapes and not inside one.
  std::string shown = display_name(std::string(100000, '\x01'));
  EXPECT_LE(shown.size(), kMaxNameLength + std::string("…").size());
  EXPECT_EQ(shown.substr(0, 8), "\\001\\001");
  EXPECT_EQ(shown.substr(shown.size() - 7), "\\001…");
}

// --- The store file --------------------------------------------------------

class StoreFile : public ::testing::Test {
 protected:
  // Must stay declared before path, because members are initialised in the order of declaration
  // and path is made from it.
  TempDir dir;
  std::string path = dir.file("parameters");
};

class AwkwardValues : public StoreFile, public ::testing::WithParamInterface<AwkwardValue> {};

TEST_P(AwkwardValues, RoundTripThroughTheStoreFile) {
  {
    // The inner scope ends the first store before the file is read again, so the second one can
    // get the value only from disk.
    ParameterStore store(path, std::nullopt);
    store.set("awkward", GetParam().value);
    store.set("after", "marker");
    ASSERT_NO_THROW(store.sync());
  }
  ParameterStore reread(path, std::nullopt);
  ASSERT_NE(reread.find("awkward"), nullptr);
  EXPECT_EQ(*reread.find("awkward"), GetParam().value);
  // Comparing the whole map also catches a value that spilled into an entry of its own, for
  // instance through an unescaped newline; finding the one name would not show that.
  EXPECT_EQ(reread.all(), (ParameterMap{{"after", "marker"}, {"awkward", GetParam().value}}));
}

INSTANTIATE_TEST_SUITE_P(Table, AwkwardValues, ::testing::ValuesIn(awkward_values()),
                         [](const auto &info) { return std::string(info.param.label); });

// The listing's body, written straight in GVariant's serialised form,
// against the same entries through GVariantBuilder: byte for byte, and its
// size on the wire as the library measures it. The lengths take the
// framing offsets of entries and of the array through 1, 2 and 4 bytes.
struct ListingCase {
  const char *label;
  // Lengths of the values only. Element i becomes a parameter named "p.i.s" here and "p.i.d" in
  // the defaults, so the two lists share no name.
  std::vector<gsize> stored_lengths;
  std::vector<gsize> default_lengths;
  std::string prefix;
};

void PrintTo(const ListingCase &c, std::ostream *os) { *os << c.label; }

class ListingBody : public StoreFile, public ::testing::WithParamInterface<ListingCase> {};

// Two routes to the same bytes: GVariantBuilder is fed from the store's own iteration and serves
// as the reference, and ListingReply makes its body directly. Both take the entries in the store's
// order, and both must leave out the hidden names.
TEST_P(ListingBody, IsWhatGVariantBuilderMakes) {
  ParameterMap defaults;
  for (gsize i = 0; i < GetParam().default_lengths.size(); i++)
    defaults["p." + std::to_string(i) + ".d"] = std::string(GetParam().default_lengths[i], 'd');
  ParameterStore store(path, defaults);
  for (gsize i = 0; i < GetParam().stored_lengths.size(); i++)
    store.set("p." + std::to_string(i) + ".s", std::string(GetParam().stored_lengths[i], 's'));
  // The first default is also stored: the stored value hides it.
  if (!GetParam().default_lengths.empty()) store.set("p.0.d", "over");
  // The name exists only in the cases with two or more stored lengths; in the others hiding it
  // changes nothing.
  const std::set<std::string> hidden = {"p.1.s"};

  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sss)"));
  store.for_each_with_prefix(GetParam().prefix, [&](const StoreText &name, const StoreText &value,
                                                    bool stored) {
    if (hidden.count(name.str()) == 0)
      g_variant_builder_add(&builder, "(sss)", name.c_str(), value.c_str(), stored ? "stored" : "default");
  });
  GRef<GVariant> expected(g_variant_new("(a(sss))", &builder));

  service::ListingReply listing(store);
  GRef<GVariant> body = listing.body(GetParam().prefix, hidden, 1);
  // Asserted first, so that two bodies of different length stop here with two numbers instead of a
  // printout of their contents.
  ASSERT_EQ(g_variant_get_size(body.get()), g_variant_get_size(expected.get()));
  EXPECT_EQ(
      std::string(static_cast<const char *>(g_variant_get_data(body.get())), g_variant_get_size(body.get())),
      std::string(static_cast<const char *>(g_variant_get_data(expected.get())),
                  g_variant_get_size(expected.get())));
  // Normal form is the canonical serialisation of GVariant. Bytes assembled by hand that were not
  // in it could be read back as default values, so this guards the padding, the terminators and
  // the offsets.
  EXPECT_TRUE(g_variant_is_normal_form(body.get()));
  EXPECT_EQ(listing.body_size(GetParam().prefix, hidden), kelvane::body_size(expected.get()));
  // Kept for the same listing at the same generation, built anew after.
  EXPECT_EQ(listing.body(GetParam().prefix, hidden, 1).get(), body.get());
  EXPECT_NE(listing.body(GetParam().prefix, hidden, 2).get(), body.get());
}

// An entry's total size decides the width of its offsets: up to 255 bytes one byte each, up to
// 65535 two, beyond that four. A value of 200 bytes gives 6 + 201 + 7 bytes of text with
// terminators and two offsets, 216 in all, so still one byte each. In "prefix", "p.1" matches
// p.1.s, which is hidden, p.1.d and p.10.s to p.19.s: eleven entries remain. "only_hidden" must
// give an empty array.
INSTANTIATE_TEST_SUITE_P(Table, ListingBody,
                         ::testing::Values(ListingCase{"empty", {}, {}, ""},
                                           ListingCase{"only_hidden", {0, 0}, {}, "p.1."},
                                           ListingCase{"small", {0, 1, 7}, {3, 0}, ""},
                                           ListingCase{"one_byte_offsets_end", {0, 1, 200, 5}, {}, ""},
                                           ListingCase{"two_byte_entries", {300, 0, 1000, 65000}, {70}, ""},
                                           ListingCase{"four_byte_entry", {70000, 1, 2}, {66000}, ""},
                                           ListingCase{"many_entries", std::vector<gsize>(3000, 30), {}, ""},
                                           ListingCase{"prefix", std::vector<gsize>(30, 9), {1, 2}, "p.1"}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(StoreFile, IsWrittenWithMode0600WhateverTheUmaskOrThePreviousMode) {
  write_file(path, "[parameters]\nold=1\n");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // With the umask cleared nothing masks the mode for the store, so 0600 has to come from the code
  // that creates the file. The file's earlier mode, 0644, must not carry over either.
  mode_t previous = umask(0);
  ParameterStore store(path, std::nullopt);
  store.set("new", "2");
  std::string failure;
  // The error is caught and kept as text because the umask belongs to the whole process: an
  // assertion that returned here would leave it at 0 for the tests that follow.
  try {
    store.sync();
  } catch (const StoreError &error) {
    failure = error.what();
  }
  umask(previous);
  ASSERT_EQ(failure, "");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(path), "[parameters]\nnew=2\nold=1\n");
  EXPECT_FALSE(store.has_unsynchronised_changes());
}

TEST_F(StoreFile, LayersTheStoreOverTheDefaultsAndWritesOnlyTheStore) {
  write_file(dir.file("defaults"), "# shipped\n[parameters]\nshared=default\nonly.default=d\n");
  write_file(path, "[parameters]\nshared=stored\n");
  ParameterStore store(path, dir.file("defaults"));
  // "shared" appears once, with the stored value. After the sync the store file holds only "new"
  // and "shared"; writing only.default into it would freeze a default that a later package could
  // no longer change.
  EXPECT_EQ(store.all(), (ParameterMap{{"only.default", "d"}, {"shared", "stored"}}));
  store.set("new", "n");
  ASSERT_NO_THROW(store.sync());
  EXPECT_EQ(read_file(path), "[parameters]\nnew=n\nshared=stored\n");
  EXPECT_EQ(read_file(dir.file("defaults")), "# shipped\n[parameters]\nshared=default\nonly.default=d\n");
}

TEST_F(StoreFile, AMissingStoreIsEmptyButMissingDefaultsAreAnError) {
  // No file yet is the normal state before the first sync, whereas a defaults file was asked for
  // by path, so its absence is reported.
  EXPECT_EQ(ParameterStore(path, std::nullopt).all(), ParameterMap{});
  try {
    ParameterStore store(path, dir.file("absent"));
    ADD_FAILURE() << "missing defaults were accepted";
  } catch (const StoreError &error) {
    EXPECT_EQ(std::string(error.what()),
              "Failed to open file “" + dir.file("absent") + "”: No such file or directory");
  }
}

TEST_F(StoreFile, AFailedSyncKeepsTheChangesUnsynchronised) {
  // The constructor accepts this path, since a missing file reads as an empty store; the missing
  // directory shows only when the sync tries to create a file in it.
  ParameterStore store(dir.file("no-such-dir/parameters"), std::nullopt);
  store.set("kept", "1");
  try {
    store.sync();
    ADD_FAILURE() << "a store in a missing directory was written";
  } catch (const StoreError &error) {
    EXPECT_EQ(error.code(), G_FILE_ERROR_NOENT) << error.what();
  }
  // The change must remain marked as pending, otherwise a later sync would take the store for
  // written and the value would be lost.
  EXPECT_TRUE(store.has_unsynchronised_changes());
}

TEST_F(StoreFile, StaleTemporariesAreRemovedOnlyByTheLockHolder) {
  // What a synchronisation killed half-way leaves, and files that only
  // look similar: an administrator's copies among them.
  const std::vector<std::string> stale = {".parameters.kelvaned-tmp.Ab12Cd",
                                          ".parameters.kelvaned-tmp.000000"};
  // Each name misses the pattern in one respect: another ending, seven characters instead of six,
  // a character that is neither letter nor digit, no leading dot, or another store's name. The
  // last is the store itself.
  const std::vector<std::string> kept = {"parameters.bak",
                                         "parameters.backup",
                                         "parameters.2024q4",
                                         "parameters.Ab12Cd",
                                         ".parameters.kelvaned-tmp.Ab12Cde",
                                         ".parameters.kelvaned-tmp.Ab-2Cd",
                                         "parameters.kelvaned-tmp.Ab12Cd",
                                         ".other.kelvaned-tmp.Ab12Cd",
                                         "parameters"};
  for (const auto &name : stale) write_file(dir.file(name), "x");
  for (const auto &name : kept) write_file(dir.file(name), "[parameters]\n");

  service::StoreLock first(path);
  // Another instance holds the store: its temporary file may be live, and
  // it cannot even take the lock, for this store or another in the same
  // directory. The refusal says what is locked, and by whom.
  std::string comm = read_file("/proc/self/comm");
  comm.pop_back();
  const std::string holder = "process " + std::to_string(getpid()) + " (" + comm + ")";
  // The lock covers the directory, so a store with another name beside the first is refused just
  // the same. The test holds the first lock itself, which is why the message has to name its own
  // process id, and why the lock must also exclude a second holder within one process.
  for (const std::string &other : {path, dir.file("other")}) {
    try {
      service::StoreLock second(other);
      ADD_FAILURE() << "a second lock on the directory of " << other << " was taken";
    } catch (const StoreError &error) {
      EXPECT_EQ(std::string(error.what()), "the store “" + other + "” cannot be used: its directory “" +
                                               dir.path() + "” is locked by " + holder +
                                               ", and one service uses the stores of a directory");
    }
  }
  // The result is the number of files removed, here two. Checking the kept files afterwards shows
  // that the clean-up goes by the exact pattern.
  EXPECT_EQ(first.remove_stale_temporaries(), stale.size());
  for (const auto &name : stale)
    EXPECT_FALSE(g_file_test(dir.file(name).c_str(), G_FILE_TEST_EXISTS)) << name;
  for (const auto &name : kept) EXPECT_TRUE(g_file_test(dir.file(name).c_str(), G_FILE_TEST_EXISTS)) << name;
}

// The inner scope releases the lock, and taking it again at once must work: no lock file or other
// trace may stand in the way of a restart.
TEST_F(StoreFile, TheLockGoesWithItsHolder) {
  { service::StoreLock first(path); }
  EXPECT_NO_THROW(service::StoreLock again(path));
}

TEST_F(StoreFile, ASyncLeavesOnlyTheStoreBehind) {
  service::StoreLock lock(path);
  ParameterStore store(path, std::nullopt);
  store.set("name", "value");
  ASSERT_NO_THROW(store.sync());
  std::vector<std::string> names;
  GUniquePtr<GDir> listing(g_dir_open(dir.path().c_str(), 0, nullptr));
  ASSERT_TRUE(listing);
  while (const gchar *name = g_dir_read_name(listing.get())) names.emplace_back(name);
  // The lock is still held at this point, so the single entry shows two things: the temporary file
  // was renamed or removed, and the lock puts no file of its own into the directory.
  EXPECT_THAT(names, ElementsAre("parameters"));
  // The name every synchronisation gives its temporary file is one that
  // the start-up clean-up removes.
  std::string temporary = service::temporary_template(path);
  GUniquePtr<char> base(g_path_get_basename(temporary.c_str()));
  // The last six characters of the template are the part that is replaced when a file is created;
  // a fixed mixture of letters and digits stands in for it. The 25 bytes compared are the dot, the
  // store's name and the fixed middle part with both its dots.
  std::string made = base.get();
  made.replace(made.size() - 6, 6, "q1W2e3");
  EXPECT_EQ(made.substr(0, 25), ".parameters.kelvaned-tmp.");
  EXPECT_TRUE(service::is_temporary_name(path, made)) << made;
}

// The reply that lists every parameter, serialised as the bus carries it,
// against the bound the limits are chosen by.
struct ReplyShape {
  const char *label;
  gsize parameters;
  // Must be at least as long as the digits of the highest index, because the test fills names up
  // to this length and the subtraction would wrap around otherwise.
  gsize name_length;
  gsize value_length;
};

void PrintTo(const ReplyShape &c, std::ostream *os) { *os << c.label; }

class AllParametersReply : public ::testing::TestWithParam<ReplyShape> {};

TEST_P(AllParametersReply, FitsTheBoundOfItsLimits) {
  const auto &shape = GetParam();
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  gsize total = 0;
  const std::string value(shape.value_length, 'v');
  for (gsize i = 0; i < shape.parameters; i++) {
    // The number keeps names distinct and the letters in front bring them to equal length: index 7
    // at length 6 becomes "nnnnn7".
    std::string name = std::to_string(i);
    name.insert(0, shape.name_length - name.size(), 'n');
    // Counts the plain bytes of names and values, without length fields, terminators or padding.
    // The bound under test has to make up for those from the number of parameters.
    total += name.size() + value.size();
    g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  }
  auto call =
      adopt_ref(g_dbus_message_new_method_call(":1.999999", kObjectPath, kInterfaceName, "GetParameters"));
  g_dbus_message_set_serial(call.get(), G_MAXUINT32);
  auto reply = adopt_ref(g_dbus_message_new_method_reply(call.get()));
  // The bus adds both ends' unique names.
  g_dbus_message_set_sender(reply.get(), ":1.4294967295");
  g_dbus_message_set_destination(reply.get(), ":1.4294967294");
  g_dbus_message_set_body(reply.get(), g_variant_new("(a{ss})", &builder));
  g_dbus_message_set_serial(reply.get(), G_MAXUINT32);
  gsize size = 0;
  GUniqueOutPtr<GError> error;
  // The library hands over a newly allocated block of guchar; the cast only adapts it to the smart
  // pointer that frees it.
  GUniquePtr<char> blob(reinterpret_cast<char *>(
      g_dbus_message_to_blob(reply.get(), &size, G_DBUS_CAPABILITY_FLAGS_NONE, error.out())));
  ASSERT_TRUE(blob) << error_message(error);
  EXPECT_LE(size, service::max_all_parameters_reply(shape.parameters, total));
  // The formula has to hold for every shape, but only shapes within the default limits must also
  // fit into one bus message. This ties the defaults to the message size: raising them too far
  // makes this check fail.
  if (shape.parameters <= service::kDefaultMaxParameters && total <= service::kDefaultMaxTotalSize) {
    EXPECT_LE(size, kelvane::kMaxMessageSize);
  }
}

// In most_parameters the 6 bytes of name are taken off each value, so names and values together
// stay within the total; largest_values does the same with names of 255 bytes. worst_padding needs
// five-digit names for 60000 distinct numbers: such an entry has 6 bytes of text but takes 10 for
// the name, 2 of padding, 6 for the value and 6 up to the next multiple of 8, 24 in all.
INSTANTIATE_TEST_SUITE_P(Table, AllParametersReply,
                         ::testing::Values(
                             // As many parameters as allowed, short names, the rest of the total in values.
                             ReplyShape{"most_parameters", service::kDefaultMaxParameters, 6,
                                        service::kDefaultMaxTotalSize / service::kDefaultMaxParameters - 6},
                             // The total in values as large as allowed.
                             ReplyShape{"largest_values",
                                        service::kDefaultMaxTotalSize / kDefaultMaxValueSize - 1, 255,
                                        kDefaultMaxValueSize - 255},
                             // Entries whose padding is the largest: one-byte names and values.
                             ReplyShape{"worst_padding", 60000, 5, 1}),
                         [](const auto &info) { return std::string(info.param.label); });

struct CorruptCase {
  const char *label;
  std::string contents;
  std::string message;  // after "PATH"
};

void PrintTo(const CorruptCase &c, std::ostream *os) { *os << c.label; }

class CorruptStore : public StoreFile, public ::testing::WithParamInterface<CorruptCase> {};

// A damaged file must stop the load as a whole; starting with the readable part would let the next
// sync overwrite the rest. The last check makes sure that the refusal leaves the file as it was,
// for somebody to repair.
TEST_P(CorruptStore, IsRefusedWithFileAndLine) {
  write_file(path, GetParam().contents);
  try {
    ParameterStore store(path, std::nullopt);
    ADD_FAILURE() << "a corrupt store was loaded with " << store.all().size() << " parameters";
  } catch (const StoreError &error) {
    EXPECT_EQ(std::string(error.what()), path + GetParam().message);
  }
  EXPECT_EQ(read_file(path), GetParam().contents);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CorruptStore,
    ::testing::Values(
        CorruptCase{"not_a_pair", "[parameters]\nok=1\nnot a pair\n",
                    ":3: the line is neither a [group] header, a name=value pair nor a comment"},
        CorruptCase{"before_group", "orphan=1\n[parameters]\n",
                    ":1: a parameter comes before the [parameters] group"},
        CorruptCase{"torn_header", "[parame", ":1: the group header is malformed"},
        CorruptCase{"other_group", "[parameters]\na=1\n[other]\nk=v\n",
                    ":3: unexpected group “other”; only [parameters] is allowed"},
        CorruptCase{"bad_name", "[parameters]\n.bad=v\n",
                    ":2: The parameter name “.bad” does not start with a letter or a digit"},
        CorruptCase{"locale_key", "[parameters]\nk[de]=v\n",
                    ":2: The parameter name “k[de]” contains “[”; only A-Z a-z 0-9 _ . - : / are allowed"},
        CorruptCase{"duplicate", "[parameters]\nk=1\n\nk=2\n",
                    ":4: the parameter “k” appears again (first on line 2)"},
        CorruptCase{"bad_escape", "[parameters]\nfine=1\nk=bad\\qescape\n",
                    ":3: the value of “k” contains an invalid escape sequence"},
        CorruptCase{"not_utf8", "[parameters]\nk=\xff\xfe\n", ":2: the line is not valid UTF-8"},
        CorruptCase{"other_encoding", "[parameters]\na=1\nEncoding=latin1\n",
                    ":3: the file's encoding is given as “latin1”; only UTF-8 is read"},
        CorruptCase{"nul_byte", std::string("[parameters]\nk=a\0b\n", 18), ": the file contains a NUL byte"}),
    [](const auto &info) { return std::string(info.param.label); });

// Files that GLib's key-file parser reads, read the same way: line ends
// of CR LF, and comments in any encoding (names and values stay UTF-8).
struct ReadableCase {
  const char *label;
  std::string contents;
  ParameterMap expected;
};

void PrintTo(const ReadableCase &c, std::ostream *os) { *os << c.label; }

class ReadableStore : public StoreFile, public ::testing::WithParamInterface<ReadableCase> {};

TEST_P(ReadableStore, IsReadAsTheKeyFileParserReadsIt) {
  write_file(path, GetParam().contents);
  ParameterMap loaded;
  // The file is read twice, by the bare reader and through a store, so both ways in must agree on
  // the contents.
  ASSERT_NO_THROW(loaded = service::read_parameter_file(path, false));
  EXPECT_EQ(loaded, GetParam().expected);
  ParameterStore store(path, std::nullopt);
  EXPECT_EQ(store.all(), GetParam().expected);
}

// Blanks around the equals sign and after the group header are dropped. A carriage return counts
// as part of the line end only when a newline follows, so on an unended last line it stays in the
// value. Encoding=utf-8 is accepted and also kept as an ordinary parameter. The latin1_comment
// literal is split because the hexadecimal escape would otherwise swallow the "e" after it.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadableStore,
    ::testing::Values(
        ReadableCase{"encoding_utf8", "[parameters]\nEncoding=utf-8\n", {{"Encoding", "utf-8"}}},
        ReadableCase{"crlf", "[parameters]\r\na=1\r\nb=two words\r\n", {{"a", "1"}, {"b", "two words"}}},
        ReadableCase{"crlf_comments_and_blank_lines",
                     "# site\r\n\r\n[parameters] \t\r\n  # indented\r\na = 1\r\n",
                     {{"a", "1"}}},
        // One carriage return belongs to the line end; a second is the value's.
        ReadableCase{"crlf_twice", "[parameters]\r\na=1\r\r\n", {{"a", "1\r"}}},
        ReadableCase{"crlf_last_line_unended", "[parameters]\r\na=1\r", {{"a", "1\r"}}},
        ReadableCase{"latin1_comment",
                     "# Gr\xfc\xdf"
                     "e\n[parameters]\n\t# caf\xe9\na=1\n",
                     {{"a", "1"}}},
        ReadableCase{"latin1_comment_crlf",
                     "[parameters]\r\n#\xe9t\xe9\r\na=\xc3\xa9t\xc3\xa9\r\n",
                     {{"a", "\xc3\xa9t\xc3\xa9"}}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(StoreFile, InvalidUtf8OutsideCommentsIsStillRefused) {
  for (const auto &[contents, line] : {std::pair{std::string("# ok\xff\n[parameters]\nk=caf\xe9\n"), 3},
                                       std::pair{std::string("[parameters]\r\nok=1\r\nk\xe9=1\r\n"), 3},
                                       std::pair{std::string("[param\xe9ters]\n"), 1}}) {
    write_file(path, contents);
    try {
      service::read_parameter_file(path, false);
      ADD_FAILURE() << "invalid UTF-8 was read: " << contents;
    } catch (const StoreError &error) {
      EXPECT_EQ(std::string(error.what()),
                path + ":" + std::to_string(line) + ": the line is not valid UTF-8");
    }
  }
}

// Every ASCII control character and the blank, at the start, in the middle
// and at the end of a value: it comes back byte for byte through the store
// file, or is refused naming the character. Never changed on the way.
struct ControlCase {
  char c;
  // One of start, middle, end or alone. The test compares this text to decide whether a refusal is
  // expected, and it becomes part of the case's name.
  const char *where;
  std::string value;
};

std::vector<ControlCase> control_cases() {
  std::vector<ControlCase> cases;
  // Goes through 1 to 32 and 127, which makes 33 characters and, with four places each, 132 cases.
  // NUL is left out: a file that contains one is refused outright, as the nul_byte case shows.
  for (int c = 1; c <= 0x7F; c++) {
    if (c > 0x20 && c < 0x7F) continue;
    const std::string one(1, static_cast<char>(c));
    cases.push_back({static_cast<char>(c), "start", one + "value"});
    cases.push_back({static_cast<char>(c), "middle", "val" + one + "ue"});
    cases.push_back({static_cast<char>(c), "end", "value" + one});
    cases.push_back({static_cast<char>(c), "alone", one});
  }
  return cases;
}

void PrintTo(const ControlCase &c, std::ostream *os) { *os << int(c.c) << " at " << c.where; }

class ControlCharacters : public StoreFile, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlCharacters, ComeBackExactlyOrAreRefusedNamingThem) {
  const ControlCase &c = GetParam();
  // "alone" counts as the start too, since a value of one character begins with it.
  const bool at_start = std::string(c.where) == "start" || std::string(c.where) == "alone";
  // The test calls the check itself and goes on to the store only with accepted values. That is
  // the contract here: whatever check_value lets through must survive the file unchanged.
  const auto refusal = check_value("v", c.value, kDefaultMaxValueSize);
  // Only the one that the file cannot keep before a value's first
  // character is refused, and only there.
  if (at_start && c.c == '\f') {
    ASSERT_TRUE(refusal);
    EXPECT_THAT(*refusal, HasSubstr("starts with a form feed (\\f, U+000C)"));
    return;
  }
  ASSERT_FALSE(refusal) << *refusal;
  {
    ParameterStore store(path, std::nullopt);
    store.set("v", c.value);
    ASSERT_NO_THROW(store.sync());
  }
  EXPECT_EQ(service::read_parameter_file(path, false), (ParameterMap{{"v", c.value}}));
}

INSTANTIATE_TEST_SUITE_P(Table, ControlCharacters, ::testing::ValuesIn(control_cases()),
                         [](const auto &info) {
                           // gtest names can't contain control characters, so the character is
                           // written as its number: a tab at the start becomes char_9_start.
                           return "char_" + std::to_string(int(info.param.c)) + "_" + info.param.where;
                         });

// The table keeps its names in blocks of 512: every name of a store at and
// around the block size and its multiples is found, and setting the names
// at each block's edges changes them in place.
class TableBlocks : public StoreFile, public ::testing::WithParamInterface<int> {};

// Filling up with zeros to six digits makes the alphabetical order equal to the numerical one, so
// entry i of the sorted file is number i. The buffer has ample room for the counts used here.
std::string numbered(int i) {
  char name[16];
  g_snprintf(name, sizeof name, "p%06d", i);
  return name;
}

TEST_P(TableBlocks, EveryNameIsFoundAndTheEdgesAreSetInPlace) {
  const int count = GetParam();
  std::string contents = "[parameters]\n";
  for (int i = 0; i < count; i++) contents += numbered(i) + "=" + std::to_string(i) + "\n";
  write_file(path, contents);
  ParameterStore store(path, std::nullopt);
  // Checked before the search, so that a loader which lost or doubled an entry is told apart from
  // a search that fails to find one.
  ASSERT_EQ(store.store_count(), gsize(count));
  for (int i = 0; i < count; i++) {
    const auto found = store.find(numbered(i));
    ASSERT_TRUE(found) << numbered(i);
    EXPECT_EQ(*found, std::to_string(i));
  }
  std::vector<int> edges;
  // Takes the last name of the block before, the first two of this one and its last, and drops
  // those outside the table. For 513 names this gives 0, 1, 511, then 511 again and 512; the
  // repetition is harmless because it sets the same value twice.
  for (int block = 0; block * 512 < count; block++)
    for (int i : {block * 512 - 1, block * 512, block * 512 + 1, block * 512 + 511})
      if (i >= 0 && i < count) edges.push_back(i);
  for (int i : edges) store.set(numbered(i), "edge");
  // Unchanged counts show that the names were replaced and not inserted a second time. Both counts
  // agree because this store has no defaults.
  EXPECT_EQ(store.store_count(), gsize(count));
  EXPECT_EQ(store.parameter_count(), gsize(count));
  for (int i : edges) EXPECT_EQ(*store.find(numbered(i)), "edge") << numbered(i);
  ASSERT_NO_THROW(store.sync());
  const ParameterMap reread = service::read_parameter_file(path, false);
  ASSERT_EQ(reread.size(), gsize(count));
  int i = 0;
  for (const auto &[name, value] : reread) {
    EXPECT_EQ(name, numbered(i));
    // Every entry is compared again after the sync, so a write that landed on a neighbour of an
    // edge would be noticed, not only a missing one.
    const bool edge = std::find(edges.begin(), edges.end(), i) != edges.end();
    EXPECT_EQ(value, edge ? "edge" : std::to_string(i)) << name;
    i++;
  }
}

// One name alone, then one below, at and above the block size, two full blocks, and 3 × 512 + 1,
// where the last block holds a single name.
INSTANTIATE_TEST_SUITE_P(Sizes, TableBlocks, ::testing::Values(1, 511, 512, 513, 1024, 1537));

// --- The table's blocks ----------------------------------------------------

// Every block holds at most ParameterTable::kMaxBlockBytes of live entries
// or a single one, and the names come out of the table in order, each once.
void ExpectBoundedBlocksInOrder(const service::ParameterTable &table) {
  for (const auto &block : table.blocks()) {
    gsize bytes = 0;
    for (gsize i = 0; i < block->entries.size(); i++)
      bytes += block->name(i).size() + block->value(i).size() + 2;
    // The exception for a single entry is necessary, because an entry larger than the bound can't
    // be divided and must still have a block. The sum adds two bytes for each entry to the lengths
    // of its name and value.
    EXPECT_TRUE(bytes <= service::ParameterTable::kMaxBlockBytes || block->entries.size() == 1)
        << block->entries.size() << " entries of " << bytes << " bytes in one block";
  }
  gsize count = 0;
  std::string previous;
  for (auto cursor = table.begin(); cursor.valid(); cursor.next(), count++) {
    if (count > 0) {
      // Strictly less, so this rules out a repeated name as well as a wrong order, across the
      // borders of blocks too.
      EXPECT_LT(previous, cursor.name().str());
    }
    previous = cursor.name().str();
  }
  EXPECT_EQ(count, table.size());
}

// 64 KiB of one letter that moves on with the round: for i = 0 it is a, b and c in rounds 0, 1 and
// 2. A value left over from another round therefore shows at its first byte.
std::string LargeValue(int round, int i) {
  return std::string(64 * 1024, static_cast<char>('a' + (round + i) % 26));
}

TEST(StoreTable, LargeValuesSplitTheirBlocksAndASnapshotKeepsWhatItShared) {
  service::ParameterTable table;
  // These small entries come first, so the large values are inserted into a table that already has
  // well-filled blocks, and the names starting with "l" go in front of those starting with "p".
  for (int i = 0; i < 2000; i++) table.set("p" + std::to_string(100000 + i), "v");
  service::TableBlocks shared;
  for (int round = 0; round < 3; round++) {
    // What a write-behind holds while the next round changes the table.
    if (round == 2) shared = table.blocks();
    for (int i = 0; i < 64; i++) table.set("latency.k" + std::to_string(10 + i), LargeValue(round, i));
  }
  ExpectBoundedBlocksInOrder(table);
  // 2000 small entries and 64 large ones; rounds 1 and 2 replace values and add no names.
  EXPECT_EQ(table.size(), 2064u);
  for (int i = 0; i < 64; i++) {
    const auto value = table.find("latency.k" + std::to_string(10 + i));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->str(), LargeValue(2, i));
  }
  EXPECT_EQ(table.find("p101999")->str(), "v");
  gsize seen = 0;
  service::for_each_entry(shared, [&](const StoreText &name, const StoreText &value) {
    seen++;
    if (name.substr(0, 9) == "latency.k") {
      // "latency.k" is nine characters long, so the rest of the name is the number, which started
      // at 10: latency.k12 is i = 2, with the letter d in round 1.
      EXPECT_EQ(value.str(), LargeValue(1, std::stoi(name.str().substr(9)) - 10)) << name.str();
    }
  });
  EXPECT_EQ(seen, 2064u);
}

TEST(StoreTable, ALoadedStoreOfLargeValuesIsCutIntoBoundedBlocks) {
  service::ParameterTable table;
  // The loader is told beforehand how many bytes to expect, here for 200 entries with their large
  // values.
  service::ParameterTable::Loader loader(200 * (64 * 1024 + 16));
  // The names rise from k1000 to k1199, so they arrive in sorted order. Each value is appended by
  // the callback to a text that the loader passes in, and returning true reports success.
  for (int i = 0; i < 200; i++)
    ASSERT_TRUE(loader.add("k" + std::to_string(1000 + i), [&](std::string &text) {
      text += LargeValue(0, i);
      return true;
    }));
  ASSERT_TRUE(loader.finish(table));
  // Checks the loader by the same rule as the table that grew through set: loading must not leave
  // oversized blocks behind.
  ExpectBoundedBlocksInOrder(table);
  EXPECT_EQ(table.find("k1199")->str(), LargeValue(0, 199));
}

// --- Authorization ---------------------------------------------------------

TEST(Credentials, AreReadFromTheBusDriversReply) {
  // The groups keep the order of the reply, and a key that isn't needed, such as the process id,
  // does no harm.
  auto parsed = service::parse_connection_credentials(g_variant_new_parsed(
      "{'UnixUserID': <uint32 1000>, 'UnixGroupIDs': <[uint32 100, 5]>, 'ProcessID': <uint32 "
      "77>}"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->uid, 1000u);
  EXPECT_THAT(parsed->groups, ElementsAre(100u, 5u));
  // Missing groups are no failure, because the user id alone can still decide, for root at least.
  // The result then has an empty list, so that no group rule can match.
  auto without_groups =
      service::parse_connection_credentials(g_variant_new_parsed("{'UnixUserID': <uint32 7>}"));
  ASSERT_TRUE(without_groups);
  EXPECT_THAT(without_groups->groups, IsEmpty());
  // Only a process id is no identity at all.
  EXPECT_FALSE(service::parse_connection_credentials(g_variant_new_parsed("{'ProcessID': <uint32 77>}")));
}

struct PolicyCase {
  std::optional<gid_t> writer_group;
  guint32 uid;
  std::vector<guint32> groups;
  bool allowed;
};

class WriterPolicyTable : public ::testing::TestWithParam<PolicyCase> {};

// Root is allowed by its user id, even with no writer group set. For anyone else the writer group
// has to be among the caller's groups.
TEST_P(WriterPolicyTable, AllowsRootAndTheWriterGroupOnly) {
  service::WriterPolicy policy(GetParam().writer_group);
  EXPECT_EQ(policy.allows({GetParam().uid, GetParam().groups, std::nullopt}), GetParam().allowed);
}

// The refusals guard against mix-ups. Membership in group 0 does not make a caller root, and user
// id 100 is not taken for group 100. The third row has the writer group in second place, so the
// whole list must be searched.
INSTANTIATE_TEST_SUITE_P(Table, WriterPolicyTable,
                         ::testing::Values(PolicyCase{std::nullopt, 0, {}, true},
                                           PolicyCase{std::nullopt, 1000, {0, 100}, false},
                                           PolicyCase{100, 1000, {5, 100}, true},
                                           PolicyCase{100, 1000, {5}, false},
                                           PolicyCase{100, 100, {}, false}));

TEST(Groups, AreFoundByNameOrNumber) {
  // The name is resolved through the system's group database, where the tests expect it to be 100.
  // A number is accepted as it stands, and an unknown name gives no value instead of some fallback
  // id.
  EXPECT_EQ(service::lookup_group(kWriterGroup), gid_t{100});
  EXPECT_EQ(service::lookup_group("4242"), gid_t{4242});
  EXPECT_FALSE(service::lookup_group("no-such-group-anywhere"));
}

// --- The service object on the bus ----------------------------------------

std::string stored(const ParameterStore &store, const std::string &name) {
  // Looks into the store object directly, past the bus, so a check made with it doesn't depend on
  // the service's answers. A missing name yields a text that no test stores.
  const service::FoundValue value = store.find(name);
  return value != nullptr ? value->str() : "(no such parameter)";
}

std::string remote_error_name(GError *error) {
  // The library returns a new string, or null when the error did not come from the other side,
  // such as a local timeout; the fallback keeps a null pointer out of the std::string.
  GUniquePtr<char> name(g_dbus_error_get_remote_error(error));
  return name ? name.get() : "(not a remote error)";
}

std::string stripped_message(GError *error) {
  // Stripping changes the error's message in place, so it is done on a copy and the caller's error
  // stays complete.
  GUniquePtr<GError> copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message;
}

// The service runs in this process but on a thread of its own, while the test makes blocking calls
// over a second connection. On a single thread such a call would wait for an answer that the same
// thread had to give.
class ServiceOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("defaults"), "[parameters]\ngreeting=hello\nshared=default\n");
    write_file(dir.file("parameters"), "[parameters]\nshared=stored\n");
    store = std::make_unique<ParameterStore>(dir.file("parameters"), dir.file("defaults"));
    // GDBus delivers method calls in the main context of the thread that registered the object, so
    // the service has to be built and exported on the service thread, and not here.
    service_thread.run([this] {
      // The limit of 16 bytes is small on purpose, so that a test can exceed it with 17. The
      // group's number decides who may write, and its name is what the refusal shows.
      service::ServiceSettings settings{service::WriterPolicy(gid_t{100}), {kWriterGroup}, 16, {}};
      service = std::make_unique<service::ParameterService>(*store, settings);
      service->export_on(service_thread.connection());
    });
    // The name is taken only after the export, so a client that can reach the name also finds the
    // object.
    service_thread.own_name(kBusName);
    GUniqueOutPtr<GError> error;
    connection = adopt_ref(connect_to_bus());
    proxy = adopt_ref(policy_kit_kelvane_proxy_new_sync(connection.get(), G_DBUS_PROXY_FLAGS_NONE, kBusName,
                                                        kObjectPath, nullptr, error.out()));
    ASSERT_TRUE(proxy) << error_message(error);
  }

  void TearDown() override {
    proxy.reset();
    // The service is destroyed on the thread that exported it, while that thread still runs. It
    // also refers to the store, which therefore has to outlive it.
    service_thread.run([this] { service.reset(); });
  }

  // Only builds the command line and doesn't run it, so a test can put the words that switch the
  // user in front.
  std::vector<std::string> gdbus_call(const std::string &method, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"gdbus",         "call",
                                     "--address",     system_bus().address(),
                                     "--dest",        kBusName,
                                     "--object-path", kObjectPath,
                                     "--method",      std::string(kInterfaceName) + "." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  TempDir dir;
  std::unique_ptr<ParameterStore> store;
  ServiceThread service_thread;
  std::unique_ptr<service::ParameterService> service;
  GRef<GDBusConnection> connection;
  GRef<PolicyKitKelvane> proxy;
};

TEST_F(ServiceOnBus, GetParameterAnswersFromTheStoreOverTheDefaults) {
  for (auto [name, expected] : {std::pair{"greeting", "hello"}, std::pair{"shared", "stored"}}) {
    GUniqueOutPtr<char> value;
    GUniqueOutPtr<GError> error;
    ASSERT_TRUE(
        policy_kit_kelvane_call_get_parameter_sync(proxy.get(), name, value.out(), nullptr, error.out()))
        << error_message(error);
    EXPECT_STREQ(value.get(), expected);
  }
}

// For a read, a malformed name is simply one that can't exist, so it gets the same error as a
// missing one and not InvalidArgs. The message shows it escaped, with its newline as \n in two
// characters.
TEST_F(ServiceOnBus, UnknownAndInvalidNamesAreUnknownParameters) {
  for (auto [name, shown] :
       {std::pair<const char *, const char *>{"missing", "missing"}, {"bad\nname", "bad\\nname"}}) {
    GUniqueOutPtr<char> value;
    GUniqueOutPtr<GError> error;
    EXPECT_FALSE(
        policy_kit_kelvane_call_get_parameter_sync(proxy.get(), name, value.out(), nullptr, error.out()));
    EXPECT_EQ(value.get(), nullptr);
    EXPECT_EQ(remote_error_name(error.get()), "com.zolt.PolicyKitKelvane.Error.UnknownParameter");
    EXPECT_EQ(stripped_message(error.get()), std::string("No parameter named “") + shown + "”");
  }
}

TEST_F(ServiceOnBus, GetParametersReturnsTheExistingNamesOrEverything) {
  struct Case {
    std::vector<const char *> names;
    const char *expected;
  };
  // The first request has an unknown name and a repeated one: the reply leaves out the former and
  // gives the latter once. An empty request means everything, while a request with only unknown
  // names gives an empty dictionary; the two must not be confused.
  for (const auto &c :
       {Case{{"greeting", "missing", "shared", "greeting"}, "{'greeting': 'hello', 'shared': 'stored'}"},
        Case{{"missing"}, "@a{ss} {}"}, Case{{}, "{'greeting': 'hello', 'shared': 'stored'}"}}) {
    std::vector<const char *> names = c.names;
    // The generated call expects a string array that ends with a null pointer.
    names.push_back(nullptr);
    GUniqueOutPtr<GVariant> values;
    GUniqueOutPtr<GError> error;
    ASSERT_TRUE(policy_kit_kelvane_call_get_parameters_sync(proxy.get(), names.data(), values.out(), nullptr,
                                                            error.out()))
        << error_message(error);
    GUniquePtr<char> text(g_variant_print(values.get(), TRUE));
    EXPECT_STREQ(text.get(), c.expected);
  }
}

TEST_F(ServiceOnBus, SetParameterStoresInMemoryAndReturnsOne) {
  gint result = 0;
  GUniqueOutPtr<GError> error;
  ASSERT_TRUE(policy_kit_kelvane_call_set_parameter_sync(proxy.get(), "greeting", "bonjour", &result, nullptr,
                                                         error.out()))
      << error_message(error);
  EXPECT_EQ(result, 1);
  GUniqueOutPtr<char> value;
  ASSERT_TRUE(
      policy_kit_kelvane_call_get_parameter_sync(proxy.get(), "greeting", value.out(), nullptr, error.out()));
  EXPECT_STREQ(value.get(), "bonjour");
  EXPECT_TRUE(store->has_unsynchronised_changes());
  // The answer 1 means accepted, not saved: the file still has its old contents, and only a
  // synchronisation writes the new value.
  EXPECT_EQ(read_file(dir.file("parameters")), "[parameters]\nshared=stored\n");
}

TEST_F(ServiceOnBus, SetParameterRefusesInvalidNamesAndValuesWithTheRule) {
  struct Case {
    const char *name;
    std::string value;
    const char *message;
  };
  for (const auto &c : {Case{"", "v", "The parameter name is empty"},
                        Case{"-x", "v", "The parameter name “-x” does not start with a letter or a digit"},
                        Case{"big", std::string(17, 'v'),
                             "The value for “big” is 17 bytes long; at most 16 bytes are allowed"}}) {
    gint result = 0;
    GUniqueOutPtr<GError> error;
    EXPECT_FALSE(policy_kit_kelvane_call_set_parameter_sync(proxy.get(), c.name, c.value.c_str(), &result,
                                                            nullptr, error.out()));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(remote_error_name(error.get()), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(stripped_message(error.get()), c.message);
  }
  // A refused call must leave no trace, not even a pending change that would cause a needless
  // write.
  EXPECT_FALSE(store->has_unsynchronised_changes());
}

TEST_F(ServiceOnBus, SynchParametersWritesTheStoreAndLogsIt) {
  // Created before the calls, so that every line they log is captured.
  LogCapture logs;
  gint result = 0;
  GUniqueOutPtr<GError> error;
  ASSERT_TRUE(policy_kit_kelvane_call_set_parameter_sync(proxy.get(), "secret", "s3cr3t", &result, nullptr,
                                                         error.out()));
  ASSERT_TRUE(policy_kit_kelvane_call_synch_parameters_sync(proxy.get(), &result, nullptr, error.out()))
      << error_message(error);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(read_file(dir.file("parameters")), "[parameters]\nsecret=s3cr3t\nshared=stored\n");
  EXPECT_THAT(logs.messages(G_LOG_LEVEL_MESSAGE),
              ElementsAre("Synchronised 2 parameters to “" + dir.file("parameters") + "”"));
  for (const auto &line : logs.lines()) {
    EXPECT_EQ(line.domain, "kelvaned");
    // The log may say how many parameters were written and where, but no value may appear in any
    // line, of whatever level.
    EXPECT_THAT(line.message, Not(HasSubstr("s3cr3t")));
  }
}

TEST_F(ServiceOnBus, AFailedSyncIsReportedAsFailed) {
  // A directory where the store should be: the rename fails, even for root.
  g_unlink(dir.file("parameters").c_str());
  ASSERT_EQ(g_mkdir(dir.file("parameters").c_str(), 0700), 0);
  LogCapture logs;
  gint result = 0;
  GUniqueOutPtr<GError> error;
  EXPECT_FALSE(policy_kit_kelvane_call_synch_parameters_sync(proxy.get(), &result, nullptr, error.out()));
  EXPECT_EQ(remote_error_name(error.get()), "org.freedesktop.DBus.Error.Failed");
  // The client gets the general error Failed with the reason in its text, and the service logs
  // exactly one warning with the path, so the failure shows on both sides.
  EXPECT_THAT(stripped_message(error.get()), HasSubstr("Could not write the parameters: "));
  ASSERT_EQ(logs.messages(G_LOG_LEVEL_WARNING).size(), 1u);
  EXPECT_THAT(logs.messages(G_LOG_LEVEL_WARNING)[0],
              HasSubstr("Could not synchronise the parameters to “" + dir.file("parameters") + "”: "));
  g_rmdir(dir.file("parameters").c_str());
}

TEST_F(ServiceOnBus, TheObjectManagerClientFindsTheObject) {
  GUniqueOutPtr<GError> error;
  auto manager =
      adopt_ref(object_manager_client_new_sync(connection.get(), G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE,
                                               kBusName, kManagerPath, nullptr, error.out()));
  ASSERT_TRUE(manager) << error_message(error);
  // Goes from the manager's path to the object and then to a typed proxy, which must be usable
  // like the fixture's own. This is how a client finds the interface without knowing beforehand
  // which object carries it.
  auto object = adopt_ref(g_dbus_object_manager_get_object(manager.get(), kObjectPath));
  ASSERT_TRUE(object);
  auto found = adopt_ref(object_get_policy_kit_kelvane(OBJECT(object.get())));
  ASSERT_TRUE(found);
  GUniqueOutPtr<char> value;
  ASSERT_TRUE(
      policy_kit_kelvane_call_get_parameter_sync(found.get(), "greeting", value.out(), nullptr, error.out()))
      << error_message(error);
  EXPECT_STREQ(value.get(), "hello");
}

// Callers that are not root, as the bus recorded them: a child that drops
// to nobody before it connects.
TEST_F(ServiceOnBus, WritesFromOthersThanRootAndTheWriterGroupAreRefusedAndLogged) {
  LogCapture logs;
  auto argv = as_nobody();
  auto call = gdbus_call("SetParameter", {"greeting", "from-nobody"});
  argv.insert(argv.end(), call.begin(), call.end());
  auto refused = run_command(argv);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: Only root and members of "
                        "the group “users” may change parameters"));

  argv = as_nobody();
  call = gdbus_call("SynchParameters", {});
  argv.insert(argv.end(), call.begin(), call.end());
  EXPECT_THAT(run_command(argv).err, HasSubstr("org.freedesktop.DBus.Error.AccessDenied"));

  // Refusals are logged with method, parameter and user id, but without the value the caller tried
  // to write. 65534 is the id of nobody here.
  EXPECT_THAT(logs.messages(G_LOG_LEVEL_MESSAGE),
              ElementsAre("Refused SetParameter of “greeting” from uid 65534",
                          "Refused SynchParameters from uid 65534"));
  EXPECT_EQ(stored(*store, "greeting"), "hello");

  // The same user with one more group succeeds, so the group alone makes the difference.
  argv = as_nobody({kWriterGid});
  call = gdbus_call("SetParameter", {"greeting", "from-a-writer"});
  argv.insert(argv.end(), call.begin(), call.end());
  auto allowed = run_command(argv);
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "(1,)\n");
  EXPECT_EQ(stored(*store, "greeting"), "from-a-writer");
}

// --- The service on a peer-to-peer connection -------------------------------

// Serves each connection to a GDBusServer with its own service object on
// one store, as a program embedding the core on private sockets would.
struct PeerServer {
  explicit PeerServer(ParameterStore &store_) : store(store_) {}

  static gboolean on_new_connection(GDBusServer *, GDBusConnection *connection, gpointer data) {
    auto *self = static_cast<PeerServer *>(data);
    service::ServiceSettings settings{service::WriterPolicy(gid_t{100}), {kWriterGroup}, 65536, {}};
    // Each connection gets a service object of its own, kept in the vector for as long as the
    // server runs, while all of them work on one store: a value written over one connection is
    // visible on the next.
    self->services.push_back(std::make_unique<service::ParameterService>(self->store, settings));
    self->services.back()->export_on(connection);
    // TRUE tells GDBus that the connection has been dealt with, so no further handler is asked.
    return TRUE;
  }

  // Only a reference, so the store must be declared before this object and outlive the services
  // made from it.
  ParameterStore &store;
  GRef<GDBusServer> server;
  std::vector<std::unique_ptr<service::ParameterService>> services;
};

TEST(ServiceOnPeerConnection, DecidesOnTheConnectionsCredentials) {
  TempDir dir;
  ParameterStore store(dir.file("parameters"), std::nullopt);
  const std::string address = "unix:path=" + dir.file("socket");
  ServiceThread server_thread;
  PeerServer peers(store);
  // The server signals new connections in the main context of the thread that created it. Creating
  // it on the server thread lets the handler and the services run there, while the test waits for
  // its child processes.
  server_thread.run([&] {
    GUniqueOutPtr<GError> error;
    GUniquePtr<char> guid(g_dbus_generate_guid());
    peers.server = adopt_ref(g_dbus_server_new_sync(address.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid.get(),
                                                    nullptr, nullptr, error.out()));
    ASSERT_NE(peers.server.get(), nullptr) << error_message(error);
    g_signal_connect(peers.server.get(), "new-connection", G_CALLBACK(PeerServer::on_new_connection), &peers);
    g_dbus_server_start(peers.server.get());
    // Callers of every user must reach the socket.
    g_chmod(dir.file("socket").c_str(), 0666);
  });
  // An assertion inside the lambda leaves only the lambda, so the result is checked once more
  // here; otherwise the test would go on without a server.
  ASSERT_NE(peers.server.get(), nullptr);
  // There is no bus in between, so the call names no destination, and there is no bus driver to
  // ask who is calling: the service has to decide on the credentials of the socket. The prefix is
  // empty or the words that switch the user.
  auto peer_call = [&](std::vector<std::string> prefix, const char *value) {
    std::vector<std::string> argv = {"dbus-send",
                                     "--peer=" + address,
                                     "--print-reply=literal",
                                     kObjectPath,
                                     "com.zolt.PolicyKitKelvane.SetParameter",
                                     "string:peer",
                                     std::string("string:") + value};
    prefix.insert(prefix.end(), argv.begin(), argv.end());
    return run_command(prefix);
  };
  {
    LogCapture logs;
    auto refused = peer_call(as_nobody(), "nobody");
    EXPECT_THAT(refused.err, HasSubstr("org.freedesktop.DBus.Error.AccessDenied"));
    EXPECT_THAT(logs.messages(G_LOG_LEVEL_MESSAGE),
                ElementsAre("Refused SetParameter of “peer” from uid 65534"));
  }
  // The writer group is the second of two additional groups, so the complete list has to be known,
  // not just the first entry.
  EXPECT_EQ(peer_call(as_nobody({"5", kWriterGid}), "writer").out, "   int32 1\n");
  EXPECT_EQ(stored(store, "peer"), "writer");
  // Without a prefix the call runs as the user of the test itself, which is expected to be root.
  EXPECT_EQ(peer_call({}, "root").out, "   int32 1\n");
  EXPECT_EQ(stored(store, "peer"), "root");
  // Stopping comes first, so no new connection can add a service while they are being cleared. It
  // happens on the server thread, where the services were exported, and before the store goes out
  // of scope.
  server_thread.run([&] {
    g_dbus_server_stop(peers.server.get());
    peers.server.reset();
    peers.services.clear();
  });
}

}  // namespace
}  // namespace kelvane::test
