// A VM's NoCloud seed image as the reconfigurations see it: three documents
// ("user-data", "meta-data", "network-config") read out of an existing image
// and packed into a new one, all in memory (the seed builder's own ISO
// writer and reader, agent/cloudinit/iso_image.h; no temporary file).
//
//   Result<cloudinit::SeedFiles> files = ReadSeedISO(old_image);
//   ... edit the documents ...
//   Result<std::string> image = BuildSeedISO(files->UserData, meta_data, files->NetworkConfig);
//
// Contract:
//   - An image is 1 to kSeedImageBytes bytes; so is each of its three files.
//   - ReadSeedISO fails only with ErrConflict "invalid_seed" values (the
//     messages below); BuildSeedISO with plain errors ("create NoCloud ISO:
//     ...", "add NoCloud <name>: ...", "write NoCloud ISO: ...", "NoCloud ISO
//     size is invalid"). A new image has the same form as one the seed
//     builder makes ("CIDATA", Rock Ridge names).
//   - The documents are written as the seed builder writes them: compact
//     JSON with sorted keys and the agent's escaping, plus the escapes YAML
//     needs (cloudinit::EscapeYamlUnsafe), then a line feed; user-data starts
//     with "#cloud-config" and a line feed.
//   - Pure functions over bytes: no state, safe to call concurrently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/cloudinit/seed.h"
#include "base/error.h"
#include "base/json/tree.h"

namespace zarn::hypervisor {

// Largest seed image, and largest file inside one, in bytes.
inline constexpr size_t kSeedImageBytes = cloudinit::kSeedImageLimit;

// The three files of a seed image, byte for byte. Errors (ErrConflict
// "invalid_seed"): "NoCloud seed image has an invalid size", "NoCloud seed
// image cannot be read" (the reader's failure as cause), "NoCloud seed is
// missing <name>" for a file that is absent, empty or too large.
Result<cloudinit::SeedFiles> ReadSeedISO(std::string_view image);

// A new seed image holding the three documents.
Result<std::string> BuildSeedISO(std::string_view user_data, std::string_view meta_data,
                                 std::string_view network_config);

// "#cloud-config", a line feed, the document's compact JSON and a line feed.
// Fails with "encode NoCloud user-data: <error>".
Result<std::string> MarshalCloudConfig(const json::Value& tree);

// The document's compact JSON and a line feed; the writer's error as it
// comes.
Result<std::string> MarshalJSONLine(const json::Value& tree);

// Parses a seed document (white space around it allowed) that must be one
// JSON object; the parser's error as it comes, or "document is not a JSON
// object".
Result<json::Value> ParseSeedObject(std::string_view text);

}  // namespace zarn::hypervisor
