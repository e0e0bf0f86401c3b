// Between the wire records and the store's rows: the one place that knows both.
#pragma once

#include "cloud/store.hpp"
#include "sync_protocol/auth_messages.hpp"
#include "sync_protocol/recovery_messages.hpp"
#include "sync_protocol/sync_messages.hpp"

namespace corvane::cloud {

namespace wire = corvane::sync_protocol;

StoredItem to_stored(const wire::EncryptedItem& item);
wire::EncryptedItem to_wire(const StoredItem& item);
// The same, taking the sealed blobs rather than copying them.
wire::EncryptedItem to_wire(StoredItem&& item);
StoredFolder to_stored(const wire::EncryptedFolder& folder);
wire::EncryptedFolder to_wire(const StoredFolder& folder);
wire::DeviceInfo to_wire(const Device& device);
KdfSettings to_stored(const wire::KdfParamsDto& kdf);
KdfSettings to_stored(const wire::SortedKdfParamsDto& kdf);
wire::KdfParamsDto to_wire(const KdfSettings& kdf);

}  // namespace corvane::cloud
