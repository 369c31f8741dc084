// Read-only questions to the system (systemctl's queries) asked on a thread
// of their own while the run goes on, so that their round trips to systemd
// overlap the run's own work; the answer is taken, and logged, where the
// run would have asked.
#pragma once

#include <chrono>
#include <functional>
#include <future>

#include "utilz/processes.h"

namespace installer {

struct askedAnswer {
  utilz::CommandResult said;
  std::chrono::steady_clock::time_point asked;
};

class askedAhead {
 public:
  // Asks on another thread; where none can be started, at once.
  explicit askedAhead(std::function<utilz::CommandResult()> ask);

  // Waits for the answer.
  const askedAnswer& answer() const { return future_.get(); }

 private:
  std::shared_future<askedAnswer> future_;
};

// Whether the answer serves where the run would have asked: asked under a
// second ago (a person may have read the EULA meanwhile); waits for it.
bool servesNow(const askedAhead* ahead);

// Waits for every question still out: a run that ends early (fail() never
// unwinds) leaves no command running behind it.
void waitForQuestionsOut();

}  // namespace installer
