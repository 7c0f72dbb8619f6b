/*
 * Turns the argument vector into an Options value with GLib's option parser, and throws UsageError
 * for what it cannot use. The parser writes flags into plain locals and strings into owning
 * pointers, so each way out, a throw included, frees them. A request for the version returns
 * before leftover arguments, the choice of bus and the size limit are looked at. The optional
 * settings are filled only when given, so absence stays distinguishable from an empty value; the
 * store falls back to the caller's default.
 */
#include "options.h"

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "program.h"

namespace kelvane::service {

Options parse_options(char **argv, const std::string &default_store) {
  gboolean system = FALSE;
  gboolean session = FALSE;
  gboolean version = FALSE;
  GUniqueOutPtr<char> address, store, defaults, writer_group, max_value_size;
  // The option entries keep only a pointer to this text, so it has to be a named string that lives
  // until parsing is over.
  const std::string store_help = "The store file (default " + default_store + ")";
  const GOptionEntry entries[] = {
      {"system", 0, 0, G_OPTION_ARG_NONE, &system, "Serve on the system bus (the default)", nullptr},
      {"session", 0, 0, G_OPTION_ARG_NONE, &session, "Serve on the session bus", nullptr},
      {"address", 0, 0, G_OPTION_ARG_STRING, address.out(), "Serve on the message bus at ADDRESS", "ADDRESS"},
      {"store", 0, 0, G_OPTION_ARG_FILENAME, store.out(), store_help.c_str(), "PATH"},
      {"defaults", 0, 0, G_OPTION_ARG_FILENAME, defaults.out(), "A read-only file of default values", "PATH"},
      {"writer-group", 0, 0, G_OPTION_ARG_STRING, writer_group.out(),
       "Let members of GROUP change parameters (root always may)", "GROUP"},
      {"max-value-size", 0, 0, G_OPTION_ARG_STRING, max_value_size.out(),
       "The largest value accepted, in bytes (default 65536)", "BYTES"},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  // GLib answers --help itself: it prints the text built from the entries and exits the process,
  // so that case never reaches the code below.
  GUniquePtr<GOptionContext> context(g_option_context_new("- the parameter service"));
  g_option_context_add_main_entries(context.get(), entries, nullptr);
  // The parser removes what it reads from the vector and frees it.
  GUniquePtr<char *> args(g_strdupv(argv));
  GUniqueOutPtr<GError> error;
  // The parser needs the address of a plain pointer, so ownership leaves args for this one call
  // and returns before the result is checked. The throw on a failed parse then still frees what
  // remains.
  char **strv = args.release();
  const bool parsed = g_option_context_parse_strv(context.get(), &strv, error.out());
  args.reset(strv);
  if (!parsed) throw UsageError(error_message(error));

  Options options;
  if (version) {
    options.show_version = true;
    return options;
  }
  // The program's name stays at index 0, so a length of 1 means everything was consumed. With
  // “kelvaned --session foo” two entries remain and “foo” is the one named.
  if (g_strv_length(args.get()) > 1)
    throw UsageError(std::string("unexpected argument “") + args.get()[1] + "”");
  options.bus = choose_bus(system != FALSE, session != FALSE, address.get());
  options.store = store ? store.get() : default_store;
  if (defaults) options.defaults = std::string(defaults.get());
  if (writer_group) options.writer_group = writer_group.get();
  if (max_value_size) {
    // Both bounds are inclusive, so 0 is accepted. The conversion takes plain decimal digits only:
    // “64k”, “-1” and “ 5” are all refused.
    guint64 bytes = 0;
    // A larger value could never travel in a message on the system bus.
    if (!g_ascii_string_to_unsigned(max_value_size.get(), 10, 0, kMaxMessageSize, &bytes, nullptr))
      throw UsageError(std::string("--max-value-size “") + max_value_size.get() +
                       "” is not a number of bytes from 0 to " + std::to_string(kMaxMessageSize));
    options.max_value_size = bytes;
  }
  return options;
}

}  // namespace kelvane::service
