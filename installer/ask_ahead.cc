/*
 * Runs read-only queries on their own threads and records each one's shared future in a
 * process-wide list. Answers are taken later through answer(), and waitForQuestionsOut blocks
 * until every recorded question is done.
 */
#include "ask_ahead.h"

#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace installer {

namespace {

struct questionsOut {
  std::mutex mu;
  std::vector<std::shared_future<askedAnswer>> futures;
};
questionsOut& out() {
  static questionsOut* q = new questionsOut;  // outlives the threads
  return *q;
}

}  // namespace

askedAhead::askedAhead(std::function<utilz::CommandResult()> ask) {
  // The time is taken at construction, before the query runs, so servesNow's one-second age counts
  // from when asking began.
  auto answered = [ask = std::move(ask), asked = std::chrono::steady_clock::now()] {
    return askedAnswer{ask(), asked};
  };
  try {
    future_ = std::async(std::launch::async, answered).share();
  } catch (const std::system_error&) {
    // No thread to spare.
    std::promise<askedAnswer> now;
    // Runs the query here on this thread and stores its answer, so answer() behaves the same as on
    // the threaded path.
    now.set_value(answered());
    future_ = now.get_future().share();
  }
  std::lock_guard lk(out().mu);
  out().futures.push_back(future_);
}

bool servesNow(const askedAhead* ahead) {
  // Calls answer() first, so it blocks until the question has been answered.
  return ahead != nullptr && std::chrono::steady_clock::now() - ahead->answer().asked < std::chrono::seconds(1);
}

void waitForQuestionsOut() {
  std::vector<std::shared_future<askedAnswer>> futures;
  {
    std::lock_guard lk(out().mu);
    futures = out().futures;
  }
  for (const auto& f : futures) f.wait();
}

}  // namespace installer
