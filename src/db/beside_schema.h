#pragma once
// The structures the catalogue keeps beside its numbered schema (side tables, counts, triggers).
// They are built at start when any part is missing, so a catalogue stays readable by the plain
// statements and gains them on its first start with this program.
#include <functional>
#include <span>
#include <string_view>

#include "db/sqlite.h"

namespace velvio::db {

struct BesideSchema {
  std::span<const std::string_view> parts;  // every table, index and trigger of it
  std::string_view done;                    // the log's words once it is built ("Built the ...")
  std::string_view failed;                  // the log's words when it cannot be ("Could not ..., ... stays slow")
};

// Runs `work` in a transaction that takes the write lock at its start, again while it fails only
// because the catalogue is busy (another connection writes: a build after a scan runs beside
// commands). Failures are the database's own.
void in_transaction_while_busy(Connection& conn, const std::function<void()>& work);

// Runs `build` in one transaction when the catalogue lacks any part of `structure`, and logs how
// long it took. A failure is logged and leaves the catalogue as it was: what would read the
// structure keeps to the plain statements.
void ensure_beside_schema(Connection& conn, const BesideSchema& structure,
                          const std::function<void(Connection&)>& build);

}  // namespace velvio::db
