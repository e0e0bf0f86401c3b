#include "cloud/convert.hpp"

namespace corvane::cloud {

StoredItem to_stored(const msg::EncryptedItem& item) {
    return StoredItem{.id = item.id,
                      .data = item.data,
                      .enc_item_key = item.enc_item_key,
                      .revision = item.revision,
                      .updated_at = item.updated_at,
                      .deleted = item.deleted,
                      .folder_id = item.folder_id,
                      .favorite = item.favorite};
}

msg::EncryptedItem to_wire(const StoredItem& item) {
    return msg::EncryptedItem{.id = item.id,
                              .data = item.data,
                              .enc_item_key = item.enc_item_key,
                              .revision = item.revision,
                              .updated_at = item.updated_at,
                              .deleted = item.deleted,
                              .folder_id = item.folder_id,
                              .favorite = item.favorite};
}

StoredFolder to_stored(const msg::EncryptedFolder& folder) {
    return StoredFolder{.id = folder.id,
                        .name = folder.name,
                        .parent_id = folder.parent_id,
                        .revision = folder.revision,
                        .updated_at = folder.updated_at,
                        .deleted = folder.deleted};
}

msg::EncryptedFolder to_wire(const StoredFolder& folder) {
    return msg::EncryptedFolder{.id = folder.id,
                                .name = folder.name,
                                .parent_id = folder.parent_id,
                                .revision = folder.revision,
                                .updated_at = folder.updated_at,
                                .deleted = folder.deleted};
}

msg::DeviceInfo to_wire(const Device& device) {
    return msg::DeviceInfo{.id = device.id,
                           .name = device.name,
                           .device_type = device.device_type,
                           .last_sync = device.last_sync,
                           .created_at = device.created_at};
}

KdfSettings to_stored(const msg::KdfParamsDto& kdf) {
    return KdfSettings{.algorithm = kdf.algorithm,
                       .memory_kb = kdf.memory_kb,
                       .iterations = kdf.iterations,
                       .parallelism = kdf.parallelism};
}

msg::KdfParamsDto to_wire(const KdfSettings& kdf) {
    return msg::KdfParamsDto{.algorithm = kdf.algorithm,
                             .memory_kb = kdf.memory_kb,
                             .iterations = kdf.iterations,
                             .parallelism = kdf.parallelism};
}

}  // namespace corvane::cloud
