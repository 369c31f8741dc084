/*
 * Runs posted jobs on detached background threads, with at most one thread per lane and each
 * lane's jobs in posting order. Post queues a job under mu_ and starts a drain thread only when
 * its lane has none. drain runs each job unlocked and, once the queue is empty, clears running_
 * and wakes Wait. After Seal, Post runs jobs on the caller's thread instead.
 */
#include "tasks.h"

#include <cstdio>
#include <exception>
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
      // A keyed job is dropped while a job with the same key still waits unrun in its lane.
      if (!key.empty() && !waiting_[lane].insert(key).second) return;
      jobs_[lane].push_back(Job{std::move(job), key});
      ++outstanding_;
      if (running_[lane]) return;
      running_[lane] = true;
      std::thread([self = shared_from_this(), lane] { self->drain(lane); }).detach();
      return;
    }
  }
  runGuarded(job);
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
