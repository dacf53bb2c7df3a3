#pragma once
// The shared folder (the setting sync_shared_root) is written by other people: other PCs of the
// library, and anyone who can write into the folder that a cloud client mirrors. Inside it, a link
// whose real target lies outside the folder is not followed: such a file is not catalogued as a
// shared item, and nothing of it (preview, thumbnail, EXIF values, size) reaches the shared caches
// or the sync server. Links in ordinary sources are followed as before.
//
// Thread-safe.
#include <optional>
#include <string>

namespace velvio::services {

// True when the path lies under the shared root (`shared_root` as stored, or in the normal form of
// db::read_shared_root) while its real place, every link on the way and at the file followed, lies
// outside the root's real folder. Such a file is logged once for the life of the program. False
// without a root, outside it, and when the path leads nowhere (its reader then fails on its own).
bool leads_outside_shared_folder(const std::string& path, const std::optional<std::string>& shared_root);

// The reason given for such a file.
inline constexpr const char* kLeadsOutsideSharedFolder = "Link leads outside the shared folder";

}  // namespace velvio::services
