// The root buckets of a journal file and its schema marker.
#pragma once

#include <string_view>

namespace zarn::operation {

// The root buckets of a journal file.
namespace bucket {
inline constexpr std::string_view kMetadata = "metadata";
inline constexpr std::string_view kOperations = "operations";
inline constexpr std::string_view kInflight = "inflight";
inline constexpr std::string_view kOperationExpiry = "operation_expiry";
inline constexpr std::string_view kResourceBlockers = "resource_blockers";
inline constexpr std::string_view kNonces = "nonces";
inline constexpr std::string_view kNonceExpiry = "nonce_expiry";
inline constexpr std::string_view kCompletionReceipts = "completion_receipts";
inline constexpr std::string_view kCompletionOutbox = "completion_outbox";
inline constexpr std::string_view kCompletionQuarantine = "completion_quarantine";
inline constexpr std::string_view kCompletionQuarantineOperations = "completion_quarantine_operations";
inline constexpr std::string_view kFenceResolutions = "fence_resolutions";
inline constexpr std::string_view kFenceResolutionIDs = "fence_resolution_ids";
}  // namespace bucket

// The key of the schema marker in "metadata", and the one supported value.
inline constexpr std::string_view kSchemaVersionKey = "schema_version";
inline constexpr std::string_view kSchemaVersion = "6";

}  // namespace zarn::operation
