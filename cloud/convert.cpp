/*
 * Translates between the records the service stores and the wire types it exchanges, field by
 * field, without checking or changing a value. Overloads of to_stored and to_wire are picked by
 * argument type, and two of them hand over to another overload. The functions share no state and
 * can be called in any order.
 */
#include "cloud/convert.hpp"

#include <utility>

namespace corvane::cloud {

// A field added to StoredItem but not listed here still compiles and silently takes its default,
// so both directions need extending together.
StoredItem to_stored(const wire::EncryptedItem& item) {
    return StoredItem{.id = item.id,
                      .data = item.data,
                      .enc_item_key = item.enc_item_key,
                      .revision = item.revision,
                      .updated_at = item.updated_at,
                      .deleted = item.deleted,
                      .folder_id = item.folder_id,
                      .favorite = item.favorite};
}

// The explicit copy is a temporary and so selects the rvalue overload; passing item directly would
// call this function again without end.
wire::EncryptedItem to_wire(const StoredItem& item) { return to_wire(StoredItem(item)); }

// Only the data and the item key are moved; the other fields are copied. Afterwards the caller
// should not rely on the contents of those two.
wire::EncryptedItem to_wire(StoredItem&& item) {
    return wire::EncryptedItem{.id = item.id,
                               .data = std::move(item.data),
                               .enc_item_key = std::move(item.enc_item_key),
                               .revision = item.revision,
                               .updated_at = item.updated_at,
                               .deleted = item.deleted,
                               .folder_id = item.folder_id,
                               .favorite = item.favorite};
}

StoredFolder to_stored(const wire::EncryptedFolder& folder) {
    return StoredFolder{.id = folder.id,
                        .name = folder.name,
                        .parent_id = folder.parent_id,
                        .revision = folder.revision,
                        .updated_at = folder.updated_at,
                        .deleted = folder.deleted};
}

wire::EncryptedFolder to_wire(const StoredFolder& folder) {
    return wire::EncryptedFolder{.id = folder.id,
                                 .name = folder.name,
                                 .parent_id = folder.parent_id,
                                 .revision = folder.revision,
                                 .updated_at = folder.updated_at,
                                 .deleted = folder.deleted};
}

wire::DeviceInfo to_wire(const Device& device) {
    return wire::DeviceInfo{.id = device.id,
                            .name = device.name,
                            .device_type = device.device_type,
                            .last_sync = device.last_sync,
                            .created_at = device.created_at};
}

KdfSettings to_stored(const wire::KdfParamsDto& kdf) {
    return KdfSettings{.algorithm = kdf.algorithm,
                       .memory_kb = kdf.memory_kb,
                       .iterations = kdf.iterations,
                       .parallelism = kdf.parallelism};
}

// Goes through the plain parameter type, so the fields are mapped in one place for both forms.
KdfSettings to_stored(const wire::SortedKdfParamsDto& kdf) {
    return to_stored(wire::kdf_params_of(kdf));
}

wire::KdfParamsDto to_wire(const KdfSettings& kdf) {
    return wire::KdfParamsDto{.algorithm = kdf.algorithm,
                              .memory_kb = kdf.memory_kb,
                              .iterations = kdf.iterations,
                              .parallelism = kdf.parallelism};
}

}  // namespace corvane::cloud
