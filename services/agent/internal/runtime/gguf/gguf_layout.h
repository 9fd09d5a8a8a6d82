// Whether a GGUF file is whole: the check a downloaded model passes before
// it takes its final name.
//
// The header and every key/value pair must parse (the metadata reader's
// rules and limits), every tensor descriptor must parse, and every tensor's
// data must lie inside the file: the data section starts at the end of the
// descriptors rounded up to the file's alignment ("general.alignment",
// default 32), and a tensor takes its element count ÷ its type's block size ×
// the block's bytes from its offset there. Text files, empty bodies and
// files cut short fail; bytes after the last tensor do not matter. A type
// this build does not know is not sized (a newer server may know it), but its
// offset must still lie inside the file.
//
// Reads the descriptors only, never tensor data; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packages/core/result.h"
#include "services/agent/internal/runtime/gguf/gguf_source.h"

namespace calvex::runtime {

inline constexpr uint64_t kGGUFDefaultAlignment = 32;

// Bytes of a tensor of element type `type` and shape dims; nullopt for a type
// this build does not know. Errors: a row that is not a whole number of the
// type's blocks, and a size beyond 2^64.
Result<std::optional<uint64_t>> ggmlTensorBytes(uint32_t type, const std::vector<uint64_t>& dims);

// Errors: those of readGGUFHead, "GGUF: empty file", "GGUF: alignment %d is
// not a power of two", "GGUF: tensor %q: ..." for a descriptor that does not
// parse or whose data does not fit the file of %d bytes.
Status checkGGUFLayout(GGUFSource& src);
Status checkGGUFFile(const std::string& path);

}  // namespace calvex::runtime
