// A storm of SIGALRM every 2 ms without SA_RESTART while alive, so blocked
// reads, writes and waits keep failing with EINTR.
#pragma once

#include <signal.h>
#include <sys/time.h>

namespace testsupport {

class AlarmStorm {
 public:
  AlarmStorm() {
    count() = 0;
    struct sigaction sa = {};
    sa.sa_handler = [](int) { count() = count() + 1; };
    ::sigaction(SIGALRM, &sa, &old_);
    itimerval every{{0, 2000}, {0, 2000}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~AlarmStorm() { stop(); }
  AlarmStorm(const AlarmStorm&) = delete;
  AlarmStorm& operator=(const AlarmStorm&) = delete;

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    itimerval none{};
    ::setitimer(ITIMER_REAL, &none, nullptr);
    ::sigaction(SIGALRM, &old_, nullptr);
  }
  // Signals handled since the storm began.
  static volatile sig_atomic_t& count() {
    static volatile sig_atomic_t alarms = 0;
    return alarms;
  }

 private:
  struct sigaction old_ = {};
  bool stopped_ = false;
};

}  // namespace testsupport
