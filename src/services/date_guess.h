#pragma once
// A date guessed from the folders and name of a file ("2019-07-04 Party", "Scans/12_25_2018.jpg",
// "2021/08", "Vacation June 2019", "Archive/2017"), for items whose files carry no date.
#include <optional>
#include <string>
#include <string_view>

namespace velvio::services {

// The first rule that yields a date decides: year-month-day, month-day-year, year and month
// folders, a month name with a year, a year folder. The result has the form
// "%Y-%m-%d 00:00:00"; none when no rule yields a date.
std::optional<std::string> guess_date_from_path(std::string_view path);

}  // namespace velvio::services
