/*
 * Turns a session manifest into JSON and writes it to disk so that a reader never sees a
 * half-written file. write_own_manifest fills in what only the running shim knows: its own pid and
 * start time, the boot id, and the program's start time. It then hands the record to
 * write_manifest. That function writes the serialized text to a temporary file next to the target
 * and renames it into place.
 */
#include "manifest_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quern_protocol/json_writer.hpp"
#include "quern_session/os_error.hpp"
#include "quern_session/procinfo.hpp"

namespace quern_shim {
namespace {

boost::json::value start_time_json(const quern_session::procinfo::StartTime& t) {
  return boost::json::object{{"secs", t.secs}, {"micros", t.micros}};
}

std::string os_text(int err) { return quern_session::OsError::from_errno(err).what(); }

}  // namespace

// Every key is always present: an absent shell start time or cgroup becomes JSON null rather than
// a missing key.
boost::json::object manifest_object(const quern_session::manifest::Manifest& m) {
  boost::json::object o;
  o["id"] = m.id.text;
  o["shim_pid"] = m.shim_pid;
  o["shell_pid"] = m.shell_pid;
  o["pgid"] = m.pgid;
  o["tty"] = m.tty;
  o["socket"] = m.socket.native();
  o["started_at"] = start_time_json(m.started_at);
  o["boot_id"] = m.boot_id;
  o["shell_started_at"] = m.shell_started_at ? start_time_json(*m.shell_started_at) : nullptr;
  o["cgroup"] = m.cgroup ? boost::json::value(*m.cgroup) : nullptr;
  return o;
}

std::string manifest_json(const quern_session::manifest::Manifest& manifest) {
  return quern_protocol::json::write_compact(manifest_object(manifest));
}

std::expected<void, std::string> write_manifest(const std::filesystem::path& path,
                                                const quern_session::manifest::Manifest& manifest) {
  const std::string text = manifest_json(manifest);
  // The suffix keeps the temporary name out of the manifest listing (it does not end in .json).
  std::filesystem::path tmp = path;
  // The pid keeps two shims from sharing a temporary file, e.g. "run/ab.json" becomes
  // "run/ab.json.tmp.1234".
  tmp += ".tmp." + std::to_string(::getpid());

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot write " + tmp.native() + ": " + os_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried; a short write just advances `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close and unlink can overwrite it.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected("cannot write " + tmp.native() + ": " + os_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // If close fails, the rename is skipped, so an incompletely flushed file never replaces the old
  // one; the temporary file is removed either way.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("cannot write " + path.native() + ": " + os_text(err));
  }
  return {};
}

std::expected<void, std::string> write_own_manifest(const std::filesystem::path& path,
                                                    const quern_protocol::message::PtyId& id,
                                                    const std::filesystem::path& socket, pid_t shell_pid, pid_t pgid,
                                                    const std::string& tty) {
  // The shim's own start time is required, but the program's start time and the boot id may be
  // missing: a missing program start time becomes null, and a missing boot id becomes an empty
  // string.
  auto started_at = quern_session::procinfo::start_time(::getpid());
  if (!started_at) return std::unexpected("cannot read the shim's start time");
  quern_session::manifest::Manifest record{
      .id = id,
      .shim_pid = ::getpid(),
      .shell_pid = shell_pid,
      .pgid = pgid,
      .tty = tty,
      .socket = socket,
      .started_at = *started_at,
      .boot_id = quern_session::procinfo::boot_id().value_or(""),
      .shell_started_at = quern_session::procinfo::start_time(shell_pid),
      .cgroup = std::nullopt,
  };
  return write_manifest(path, record);
}

}  // namespace quern_shim
