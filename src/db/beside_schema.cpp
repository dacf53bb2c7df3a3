/*
 * Builds a missing structure by running the caller's build inside a retried write transaction, and
 * turns a DbError from the check or the build into a logged warning.
 */
#include "db/beside_schema.h"

#include <chrono>

#include "core/log.h"
#include "core/log_targets.h"
#include "platform/system.h"

namespace velvio::db {

void in_transaction_while_busy(Connection& conn, const std::function<void()>& work) {
  retry_while_busy(kBusyAttempts, [&] {
    Transaction tx(conn, "BEGIN IMMEDIATE");
    // May run several times, so effects outside the database must bear repeating.
    work();
    tx.commit();
  });
}

void ensure_beside_schema(Connection& conn, const BesideSchema& structure,
                          const std::function<void(Connection&)>& build) {
  try {
    if (schema_has_all(conn, structure.parts)) return;
    // The logged time includes any waiting and repeated attempts while the catalogue is busy.
    const auto start = platform::os().steady_now();
    in_transaction_while_busy(conn, [&] { build(conn); });
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::os().steady_now() - start);
    log::info(log::target::kDb, "{} in {} ms", structure.done, ms.count());
  } catch (const DbError& e) {
    log::warn(log::target::kDb, "{}: {}", structure.failed, e.what());
  }
}

}  // namespace velvio::db
