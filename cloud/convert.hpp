// Between the wire records and the store's rows: the one place that knows both.
#pragma once

#include "cloud/messages.hpp"
#include "cloud/store.hpp"

namespace corvane::cloud {

StoredItem to_stored(const msg::EncryptedItem& item);
msg::EncryptedItem to_wire(const StoredItem& item);
StoredFolder to_stored(const msg::EncryptedFolder& folder);
msg::EncryptedFolder to_wire(const StoredFolder& folder);
msg::DeviceInfo to_wire(const Device& device);
KdfSettings to_stored(const msg::KdfParamsDto& kdf);
msg::KdfParamsDto to_wire(const KdfSettings& kdf);

}  // namespace corvane::cloud
