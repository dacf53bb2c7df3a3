#pragma once
// What the application's state needs of the job runner: its name and a way to make one. The
// runner itself (services/jobs/job_runner.h) hands every job that state, so the state cannot
// include the runner's header.
#include <memory>

namespace velvio::services {

class JobRunner;

// A new runner with no jobs; defined beside the runner.
std::shared_ptr<JobRunner> make_job_runner();

}  // namespace velvio::services
