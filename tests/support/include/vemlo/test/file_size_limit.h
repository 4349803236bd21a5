// Lowers this process's file size limit for the lifetime of the object, so
// that a write fails part way (EFBIG) after its temporary file exists; the
// old limit and SIGXFSZ disposition come back on destruction. Not thread
// safe: the limit is per process, so use it only in single-threaded tests.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace vemlo::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of a signal
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace vemlo::test
