// run_as UID GID GROUPS -- PROGRAM ARG...
//
// Drops to UID and GID with GROUPS (comma-separated numeric ids, or "-"
// for none) as the supplementary groups, then runs PROGRAM. The drop comes
// before PROGRAM connects anywhere, so a bus records the new identity.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool parse_id(const char *text, unsigned long *id) {
  char *end = nullptr;
  errno = 0;
  *id = std::strtoul(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
    std::fprintf(stderr, "usage: run_as UID GID GROUPS -- PROGRAM ARG...\n");
    return 127;
  }
  unsigned long uid = 0;
  unsigned long gid = 0;
  if (!parse_id(argv[1], &uid) || !parse_id(argv[2], &gid)) {
    std::fprintf(stderr, "run_as: bad uid or gid\n");
    return 127;
  }
  std::vector<gid_t> groups;
  if (std::strcmp(argv[3], "-") != 0) {
    std::string list = argv[3];
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      unsigned long group = 0;
      if (!parse_id(item.c_str(), &group)) {
        std::fprintf(stderr, "run_as: bad group “%s”\n", item.c_str());
        return 127;
      }
      groups.push_back(static_cast<gid_t>(group));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (setgroups(groups.size(), groups.data()) != 0 || setgid(static_cast<gid_t>(gid)) != 0 ||
      setuid(static_cast<uid_t>(uid)) != 0) {
    std::perror("run_as: cannot change identity");
    return 127;
  }
  // Dropping must be for good.
  if (uid != 0 && setuid(0) == 0) {
    std::fprintf(stderr, "run_as: could regain root\n");
    return 127;
  }
  execvp(argv[5], argv + 5);
  std::perror("run_as: cannot run the program");
  return 127;
}
