// The date taken and its sync change; see date_taken.h.
#include "services/date_taken.h"

#include "db/media_dates.h"
#include "services/sync_outbox.h"

namespace velvio::services {

void set_date_taken(db::Connection& conn, int64_t media_id, const std::string& date_taken) {
  db::set_date_taken(conn, media_id, date_taken);
  queue_media_update(conn, media_id, Json{{"date_taken", date_taken}}, Unuploaded::wait_for_upload);
}

}  // namespace velvio::services
