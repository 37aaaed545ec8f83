#pragma once
// Bodies of the writing methods: writeText, writeBytes, appendText, appendBytes and mkdir. Each
// runs on a worker of the binding's pool (blocking on the path layer) and resolves to undefined.

#include <optional>
#include <string>

#include "orvixfs-napi/frame/outcome.h"
#include "orvixfs-core/orvix_fs/orvix_fs.h"

namespace orvixfs_napi {

using orvixfs_core::orvix_fs::OrvixFs;

// The text is encoded first (UTF-8 without an encoding); a refused encoding writes nothing.
[[nodiscard]] Outcome write_text_body(OrvixFs& fs, const std::string& path, const std::string& text,
                                      const std::optional<std::string>& encoding, bool append);
[[nodiscard]] Outcome write_bytes_body(OrvixFs& fs, const std::string& path, const std::string& data, bool append);
// One directory, or with `recursive` every missing one of the path.
[[nodiscard]] Outcome mkdir_body(OrvixFs& fs, const std::string& path, bool recursive);

}  // namespace orvixfs_napi
