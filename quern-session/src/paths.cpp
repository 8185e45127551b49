/*
 * Chooses the per-user runtime root from the environment, names the sockets and files inside it,
 * and creates and checks its directories. ensure runs ensure_dir on the root and then on
 * root/sessions. ensure_dir first creates missing directories like mkdir -p, then uses lstat to
 * require a real directory owned by this user with mode 0700, applying chmod and checking again
 * when the mode differs. Session file names come from short_hash of the pty id's text, and the
 * daemon socket's name from the hash of the uid's text.
 */
#include "quern_session/paths.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/evp.h>

#include "quern_session/text.hpp"

namespace quern_session::paths {
namespace fs = std::filesystem;

namespace {

// Cast so to_string accepts uid_t whatever its width; uid 1000 gives "1000".
std::string uid_text() { return std::to_string(static_cast<unsigned long long>(getuid())); }

const char* env(const char* name) { return std::getenv(name); }

// The directory for per-user temporary files.
fs::path temp_dir() {
  if (const char* tmp = env("TMPDIR")) return fs::path(tmp);
#if defined(__APPLE__)
  // The first confstr call returns the size needed, counting the terminating NUL; the second fills
  // the buffer, and the resize drops that NUL.
  if (std::size_t n = confstr(_CS_DARWIN_USER_TEMP_DIR, nullptr, 0); n > 0) {
    std::string buf(n, '\0');
    if (confstr(_CS_DARWIN_USER_TEMP_DIR, buf.data(), n) == n) {
      buf.resize(n - 1);
      return fs::path(buf);
    }
  }
#endif
  return fs::path("/tmp");
}

// The parent of `p`, ignoring trailing separators; empty when there is none.
fs::path parent_of(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s).parent_path();
}

bool is_dir_following_links(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with DIR_MODE for every directory created. An existing
// directory, also one reached through a symlink, counts as created.
std::expected<void, OsError> create_dir_all(const fs::path& p) {
  if (p.empty()) return {};
  // The common case, with the parent already present, needs no walk upward.
  if (::mkdir(p.c_str(), DIR_MODE) == 0) return {};
  int err = errno;
  // EEXIST alone could be a file of that name; stat follows links, so a link to a directory
  // counts.
  if (err == EEXIST && is_dir_following_links(p)) return {};
  // Only ENOENT means an ancestor is missing; any other failure is final.
  if (err != ENOENT) return std::unexpected(OsError::from_errno(err));

  fs::path parent = parent_of(p);
  // At "/" the parent is the path itself, which ends the recursion.
  if (parent == p) return std::unexpected(OsError::from_errno(err));
  if (auto made = create_dir_all(parent); !made) return made;

  // Tried again once the parents exist; EEXIST here also covers a directory made in the meantime
  // by another process.
  if (::mkdir(p.c_str(), DIR_MODE) == 0) return {};
  err = errno;
  if (err == EEXIST && is_dir_following_links(p)) return {};
  return std::unexpected(OsError::from_errno(err));
}

std::expected<struct stat, OsError> lstat_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(OsError::last());
  return st;
}

OsError bad_dir(ErrorKind kind, const fs::path& p, std::string_view why) {
  return OsError::custom(kind, display(p) + ": " + std::string(why));
}

// `p` without trailing separators, so that a symbolic link at its end is not
// followed; the root stays "/".
fs::path without_trailing_slashes(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(std::move(s));
}

std::expected<void, OsError> ensure_dir(const fs::path& given) {
  if (auto made = create_dir_all(given); !made) return made;
  // Checked and changed as named, not through a link: "link/" names the
  // link's target.
  const fs::path p = without_trailing_slashes(given);
  auto st = lstat_of(p);
  if (!st) return std::unexpected(st.error());
  // create_dir_all accepted a link to a directory; lstat sees the link itself and refuses it.
  if (S_ISLNK(st->st_mode)) return std::unexpected(bad_dir(ErrorKind::InvalidInput, given, "is a symlink"));
  if (!S_ISDIR(st->st_mode)) {
    return std::unexpected(bad_dir(ErrorKind::InvalidInput, given, "is not a directory"));
  }
  if (st->st_uid != getuid()) {
    return std::unexpected(bad_dir(ErrorKind::PermissionDenied, given, "owned by uid " + std::to_string(st->st_uid)));
  }
  // Only the permission bits are compared, so setuid, setgid and sticky bits are ignored.
  if ((st->st_mode & 0777) == DIR_MODE) return {};

  if (::chmod(p.c_str(), DIR_MODE) != 0) return std::unexpected(OsError::last());
  // Read again, since a successful chmod alone does not show which bits now hold; a mismatch is
  // reported with the mode found, for example "mode 755 after chmod 700".
  st = lstat_of(p);
  if (!st) return std::unexpected(st.error());
  mode_t bits = st->st_mode & 0777;
  if (bits == DIR_MODE) return {};
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(bits));
  return std::unexpected(bad_dir(ErrorKind::InvalidInput, given, "mode " + std::string(octal) + " after chmod 700"));
}

}  // namespace

Runtime Runtime::from_env() {
  // This value is used as given, with no "quern" appended, unlike XDG_RUNTIME_DIR.
  if (const char* dir = env("QUERN_RUNTIME_DIR")) return Runtime{fs::path(dir)};
  if (const char* xdg = env("XDG_RUNTIME_DIR")) return Runtime{fs::path(xdg) / "quern"};
  return Runtime{temp_dir() / ("quern-" + uid_text())};
}

std::expected<void, OsError> Runtime::ensure() const {
  // The root comes first, so the sessions directory is made under a root already checked.
  if (auto r = ensure_dir(root); !r) return r;
  return ensure_dir(sessions_dir());
}

fs::path Runtime::sessions_dir() const { return root / "sessions"; }

fs::path Runtime::daemon_socket() const { return root / ("quern-" + short_hash(uid_text()) + ".sock"); }

fs::path Runtime::session_socket(const quern_protocol::message::PtyId& id) const {
  // Hashing keeps the name 12 hex digits long and free of '/' whatever the id's text holds.
  return sessions_dir() / (short_hash(id.text) + ".sock");
}

fs::path Runtime::session_manifest(const quern_protocol::message::PtyId& id) const {
  return sessions_dir() / (short_hash(id.text) + ".json");
}

fs::path Runtime::daemon_pid_file() const { return root / "quernd.pid"; }

fs::path Runtime::data_endpoint() const { return root / "quernd-data.json"; }

std::string short_hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 over a memory buffer fails only when the library cannot allocate.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) std::abort();
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(12);
  // High nibble first: a byte 0xa5 yields "a5", so six bytes give 12 digits.
  for (int i = 0; i < 6; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xF];
  }
  return out;
}

std::string display(const fs::path& p) { return text::utf8_lossy(p.native()); }

}  // namespace quern_session::paths
