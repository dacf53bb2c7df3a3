// The updater's readers of what the update endpoint sends, on any text: the release record, the
// signature file it carries (checked against a key of our own) and the signed comment's version.
#include <string>
#include <string_view>

#include "core/error.h"
#include "services/updater.h"
#include "support.h"
#include "support/update_fixtures.h"

using namespace velvio;

namespace {

constexpr const char* kRunning = "0.1.141";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string pubkey = test::SigningKey(7).pubkey();
  static const char kSigned[] = "velvio";
  static const fuzz::InputFile download(reinterpret_cast<const uint8_t*>(kSigned), sizeof kSigned - 1);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<services::UpdateRelease> release;
  try {
    release = services::read_update_record(text, kRunning);
  } catch (const Error&) {
  }
  if (release) {
    fuzz::check(services::compare_versions(release->version, kRunning) > 0, "an offered version is newer");
    fuzz::check(!release->url.empty() && !release->signature.empty(), "an offered release has a signed download");
    try {
      services::signed_version(services::verify_update_signature(download.path(), release->signature, pubkey));
    } catch (const Error&) {
    }
  }
  services::signed_version(std::string(text));
  return 0;
}
