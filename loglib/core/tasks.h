// Background work of one writer stack, which closing waits for.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace loglib::detail {

// Jobs run in order per lane, each lane on a thread of its own that exists
// only while the lane has work, so an idle group costs nothing. Lanes keep a
// slow job (a compression) from delaying another kind (the link renewal).
class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  enum Lane { kHousekeeping = 0, kCompression = 1 };

  // Runs job after the jobs posted before it on the lane. With a key, a job
  // whose key is still waiting on that lane is not posted twice. After Seal
  // the job runs at once in the caller's thread.
  void Post(Lane lane, std::function<void()> job, const std::string& key = {});
  // Returns when every job posted so far has finished.
  void Wait();
  // From now on Post runs jobs in the caller's thread.
  void Seal();

 private:
  struct Job {
    std::function<void()> fn;
    std::string key;
  };
  void drain(Lane lane);
  // Gives up the lane's queued jobs when no thread can run them (mu_ held).
  void dropLaneLocked(Lane lane, const char* why);

  std::mutex mu_;  // guards the fields below
  std::condition_variable idle_;
  std::deque<Job> jobs_[2];
  std::set<std::string> waiting_[2];  // keys of jobs not yet started
  bool running_[2] = {false, false};
  int outstanding_ = 0;  // posted and not finished
  bool sealed_ = false;
};

}  // namespace loglib::detail
