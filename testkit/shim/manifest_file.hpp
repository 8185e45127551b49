// The session's manifest as a shim writes it: its JSON form, and the file
// written whole (a temporary file renamed into place).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include <boost/json/object.hpp>

#include "quern_protocol/message.hpp"
#include "quern_session/manifest.hpp"

namespace quern_shim {

// The manifest as a JSON object, absent optional fields null.
boost::json::object manifest_object(const quern_session::manifest::Manifest& manifest);

// The manifest's JSON text: compact, keys sorted, absent optional fields null.
std::string manifest_json(const quern_session::manifest::Manifest& manifest);

// Writes the text to a temporary file beside `path` (mode 0600) and renames it
// over `path`, so a reader sees the old file, no file, or the whole new one.
std::expected<void, std::string> write_manifest(const std::filesystem::path& path,
                                                const quern_session::manifest::Manifest& manifest);

// Writes to `path` the manifest of this process as the shim of session `id`
// on `socket`, whose program `shell_pid` runs in process group `pgid` on the
// terminal `tty` (empty for none); the text to report on failure.
std::expected<void, std::string> write_own_manifest(const std::filesystem::path& path,
                                                    const quern_protocol::message::PtyId& id,
                                                    const std::filesystem::path& socket, pid_t shell_pid, pid_t pgid,
                                                    const std::string& tty);

}  // namespace quern_shim
