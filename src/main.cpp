// Process entry.
#include "app/startup.h"

// The process exit status is whatever start_app returns.
int main(int argc, char** argv) { return velvio::app::start_app(argc, argv); }
