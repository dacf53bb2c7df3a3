#pragma once
// `velvio --configure-sync URL [--device-name NAME] [--device-id N]`: stores the sync server's
// address and this device's name and server id in the catalogue, makes the device's uuid once,
// prints the uuid and name (the server's administrator admits the device by its uuid) and exits.

namespace velvio::app {

inline constexpr const char* kConfigureSyncOption = "--configure-sync";

// The usage text of the option and its arguments.
const char* configure_sync_usage();

// The process's exit status: 0 when stored, 2 for a usage error, 1 for any other failure.
int run_configure_sync(int argc, char** argv);

}  // namespace velvio::app
