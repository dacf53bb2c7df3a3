// The keys of changes; see change_keys.h.
#include "sync/change_keys.h"

#include <type_traits>
#include <vector>

namespace velvio::sync {

// Builds and rewrites the keys kept in a WrittenKeys set. The two add functions turn an update's
// members into field keys, and once a local item has been paired, key_local_item_by_server_id
// moves its keys to the server id, so that they compare equal to keys made with server_ref.
void add_field_keys(WrittenKeys& keys, ItemRef item, const Json& fields) {
  if (!fields.is_object()) return;
  for (const auto& [field, value] : fields.items()) keys.insert(field_key(item, field));
}

void add_named_field_keys(WrittenKeys& keys, ItemRef item, const Json& fields) {
  if (!fields.is_object()) return;
  const bool tag = item.kind == RecordKind::tag;
  for (const auto& [field, value] : fields.items()) {
    // For a tag, {"name": "x", "color": null} adds only the name key; for an album both members
    // add one.
    if (!(tag && value.is_null())) keys.insert(field_key(item, field));
  }
}

bool key_local_item_by_server_id(WrittenKeys& keys, RecordKind kind, int64_t local_id, int64_t server_id) {
  const ItemRef local = local_ref(kind, local_id);
  const ItemRef paired = server_ref(kind, server_id);
  auto rekey = [&](ItemRef& ref) {
    if (ref != local) return false;
    ref = paired;
    return true;
  };
  // Set elements are const and ordered by value, so a key is changed as a copy and its old entry
  // erased. The new keys wait here until the loop ends, so the walk never meets them.
  std::vector<ChangeKey> moved;
  for (auto it = keys.begin(); it != keys.end();) {
    ChangeKey key = *it;
    const bool changed = std::visit(
        [&](auto& k) {
          if constexpr (std::is_same_v<std::decay_t<decltype(k)>, FieldKey>) {
            return rekey(k.item);
          } else {
            return rekey(k.named) || rekey(k.media);
          }
        },
        key);
    if (!changed) {
      ++it;
      continue;
    }
    moved.push_back(std::move(key));
    it = keys.erase(it);
  }
  // A key already present under the server id absorbs the moved one, and the result is still true.
  keys.insert(moved.begin(), moved.end());
  return !moved.empty();
}

}  // namespace velvio::sync
