/*
 * Converts between a NoCloud ISO image held in memory and its documents, and between a document's
 * text and a JSON tree. A caller unpacks the image with ReadSeedISO, parses a document with
 * ParseSeedObject, edits the tree, turns it back into text with one of the two Marshal functions
 * and packs the texts with BuildSeedISO. Both directions enforce the same byte limit, so an image
 * packed here is not too large to be read back.
 */
#include "agent/hypervisor/reconfigure/seed_image.h"

#include <optional>
#include <vector>

#include "agent/cloudinit/iso_image.h"
#include "agent/hypervisor/hypervisor_error.h"

namespace zarn::hypervisor {
namespace {

// ReadSeedISO fills SeedFiles by position from this array, so the order here must stay user-data,
// meta-data, network-config, the order of that struct's fields.
constexpr const char* kSeedFileNames[] = {cloudinit::kUserDataName, cloudinit::kMetaDataName,
                                          cloudinit::kNetworkConfigName};

Error InvalidSeed(std::string message, std::optional<Error> cause = std::nullopt) {
  return NewError(ErrConflict(), "invalid_seed", std::move(message), std::move(cause));
}

Result<std::string> CompactJSON(const json::Value& tree) {
  Result<std::string> text = json::ToJson(tree);
  if (!text) return text;
  return cloudinit::EscapeYamlUnsafe(*text);
}

}  // namespace

Result<cloudinit::SeedFiles> ReadSeedISO(std::string_view image) {
  if (image.empty() || image.size() > kSeedImageBytes) {
    return Fail(InvalidSeed("NoCloud seed image has an invalid size"));
  }
  Result<cloudinit::IsoContents> contents = cloudinit::ReadIsoImage(image, kSeedImageBytes);
  if (!contents) return Fail(InvalidSeed("NoCloud seed image cannot be read", contents.error()));
  std::string found[3];
  for (int i = 0; i < 3; ++i) {
    auto file = contents->files.find(kSeedFileNames[i]);
    if (file == contents->files.end() || file->second.empty() || file->second.size() > kSeedImageBytes) {
      return Fail(InvalidSeed(std::string("NoCloud seed is missing ") + kSeedFileNames[i]));
    }
    // The reader's result is local to this call, so the bytes can be moved out instead of copied.
    found[i] = std::move(file->second);
  }
  return cloudinit::SeedFiles{std::move(found[0]), std::move(found[1]), std::move(found[2])};
}

Result<std::string> BuildSeedISO(std::string_view user_data, std::string_view meta_data,
                                 std::string_view network_config) {
  const std::vector<cloudinit::IsoFileEntry> files = {
      {cloudinit::kUserDataName, std::string(user_data)},
      {cloudinit::kMetaDataName, std::string(meta_data)},
      {cloudinit::kNetworkConfigName, std::string(network_config)},
  };
  Result<std::string> image = cloudinit::BuildIsoImage(cloudinit::kSeedVolumeID, files, kSeedImageBytes);
  if (!image) return image;
  if (image->empty() || image->size() > kSeedImageBytes) return Fail(cloudinit::ErrSeedSizeInvalid());
  return image;
}

Result<std::string> MarshalCloudConfig(const json::Value& tree) {
  Result<std::string> text = CompactJSON(tree);
  if (!text) return Fail(Wrap("encode NoCloud user-data", text.error()));
  return "#cloud-config\n" + *text + "\n";
}

Result<std::string> MarshalJSONLine(const json::Value& tree) {
  Result<std::string> text = CompactJSON(tree);
  if (!text) return text;
  return *text + "\n";
}

Result<json::Value> ParseSeedObject(std::string_view text) {
  Result<json::Value> tree = json::ParseValue(text);
  if (!tree) return tree;
  if (tree->AsObject() == nullptr) return Fail(NewError("document is not a JSON object"));
  return tree;
}

}  // namespace zarn::hypervisor
