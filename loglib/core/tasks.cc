#include "core/tasks.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace loglib::detail {

namespace {

void runGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loglib: background task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "loglib: background task failed\n");
  }
}

}  // namespace

void TaskGroup::Post(Lane lane, std::function<void()> job, const std::string& key) {
  {
    std::lock_guard lk(mu_);
    if (!sealed_) {
      if (!key.empty() && !waiting_[lane].insert(key).second) return;
      jobs_[lane].push_back(Job{std::move(job), key});
      ++outstanding_;
      if (running_[lane]) return;
      running_[lane] = true;
      try {
        std::thread([self = shared_from_this(), lane] { self->drain(lane); }).detach();
      } catch (const std::system_error& e) {
        // No thread to spare. The caller may hold a lock the jobs take, so
        // they cannot run here: the lane's jobs are given up, as failed.
        dropLaneLocked(lane, e.what());
      }
      return;
    }
  }
  runGuarded(job);
}

void TaskGroup::dropLaneLocked(Lane lane, const char* why) {
  std::fprintf(stderr, "loglib: background task failed: %s\n", why);
  outstanding_ -= static_cast<int>(jobs_[lane].size());
  jobs_[lane].clear();
  waiting_[lane].clear();
  running_[lane] = false;
  idle_.notify_all();
}

void TaskGroup::drain(Lane lane) {
  std::unique_lock lk(mu_);
  while (!jobs_[lane].empty()) {
    Job job = std::move(jobs_[lane].front());
    jobs_[lane].pop_front();
    if (!job.key.empty()) waiting_[lane].erase(job.key);
    lk.unlock();
    runGuarded(job.fn);
    job.fn = nullptr;  // whatever the job holds goes before the group hears of it
    lk.lock();
    --outstanding_;
  }
  running_[lane] = false;
  idle_.notify_all();
}

void TaskGroup::Wait() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return outstanding_ == 0 && !running_[0] && !running_[1]; });
}

void TaskGroup::Seal() {
  std::lock_guard lk(mu_);
  sealed_ = true;
}

}  // namespace loglib::detail
