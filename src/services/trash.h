#pragma once
// The trash service: media rows stay in the catalogue, flagged, until they are restored or purged.
// Moving rows to the trash is one statement (db/trash.h); services reach it through this header.
#include "db/trash.h"

namespace velvio::services {

using db::soft_delete_media;

}  // namespace velvio::services
