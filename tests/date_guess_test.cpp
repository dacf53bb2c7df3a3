#include <gtest/gtest.h>

#include "services/date_guess.h"

using velvio::services::guess_date_from_path;

TEST(GuessDateFromPath, RealLookingPaths) {
  struct Case {
    const char* path;
    std::optional<std::string> date;
  };
  const std::vector<Case> cases = {
      // Year-month-day anywhere in the path.
      {R"(C:\Users\ann\Pictures\2019-07-04 Party\IMG_1.jpg)", "2019-07-04 00:00:00"},
      {R"(D:\Videos\2019-07-04 Party\clip.mp4)", "2019-07-04 00:00:00"},
      {"/home/ann/Pictures/IMG_2019_07_04.jpg", "2019-07-04 00:00:00"},
      {"/home/ann/Pictures/scan.2003.11.30.png", "2003-11-30 00:00:00"},
      {R"(\\?\C:\Photos\June 2019\2019-07-04\a.jpg)", "2019-07-04 00:00:00"},
      {"/photos/IMG_20190704_1234.jpg", std::nullopt},  // no separators between the parts
      // Month-day-year: the year must come last when it does not come first.
      {R"(C:\Scans\12_25_2018.jpg)", "2018-12-25 00:00:00"},
      {"/x/12-32-2018.jpg", std::nullopt},  // day 32
      // Out-of-range months end a rule; only the leftmost match of a rule is looked at.
      {"/home/ann/Pictures/2019-13-01/a.jpg", std::nullopt},
      {R"(E:\Archive\2019\2019-13-01\a.jpg)", "2019-01-01 00:00:00"},
      {"/p/2019-13-01/2019-07-04/a.jpg", std::nullopt},
      // Year and month folders.
      {"/home/ann/Pictures/2021/08/x.jpg", "2021-08-01 00:00:00"},
      {R"(C:\Pictures\2021\08\x.jpg)", "2021-08-01 00:00:00"},
      {R"(C:\Pictures\2021_08\x.jpg)", "2021-08-01 00:00:00"},
      {"/home/ann/Pictures/2021-08/x.jpg", std::nullopt},  // a hyphen does not separate them
      {"/home/ann/Pictures/2021/13/x.jpg", "2021-01-01 00:00:00"},  // month 13: the year folder
      // Month names, lower-cased, long names first.
      {R"(D:\Photos\Vacation June 2019\a.jpg)", "2019-06-01 00:00:00"},
      {R"(D:\Photos\2019\march\a.jpg)", "2019-03-01 00:00:00"},
      {R"(\\NAS\PHOTOS\JULY 2018\a.JPG)", "2018-07-01 00:00:00"},
      {"/photos/Dec, 2020/a.jpg", "2020-12-01 00:00:00"},
      {"/photos/Trips/Summer, may 2016/x.jpg", "2016-05-01 00:00:00"},
      {"/photos/Sept 2019/x.jpg", std::nullopt},  // "sep" must be followed by a blank or comma
      {"/photos/June\u00A02019/x.jpg", "2019-06-01 00:00:00"},  // a no-break space is a blank
      {"/photos/2020/dec/x.jpg", "2020-12-01 00:00:00"},
      // A year folder.
      {R"(D:\Archive\2017\img.jpg)", "2017-01-01 00:00:00"},
      {R"(\\?\C:\Photos\2015\a.jpg)", "2015-01-01 00:00:00"},
      {"/photos/1999/img.jpg", std::nullopt},
      {"/photos/Family/img.jpg", std::nullopt},
      {"2017/img.jpg", std::nullopt},  // a year folder needs a separator on both sides
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_date_from_path(c.path), c.date) << c.path;
}
