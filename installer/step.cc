#include "step.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "ask_ahead.h"
#include "run_record.h"

namespace installer {

namespace {

[[noreturn]] void endFailedRun(std::string_view outcome) {
  waitForQuestionsOut();
  logRunEnd(1, outcome);
  logger().Flush();
  std::cout.flush();
  std::fflush(nullptr);
  // No unwinding and no static destructors: the steps under way must not
  // write their exit lines, and nothing else may run after a failure.
  ::_exit(1);
}

}  // namespace

void fail(std::string_view outcome) {
  // Exact text: console transcripts.
  if (!runLog().name.empty()) printlnColored(colorFailDetail, "⊙ The log of this run:", runLogPath());
  endFailedRun(outcome);
}

void failQuietly(std::string_view outcome) { endFailedRun(outcome); }

void failDetail::print() const {
  printlnColored(colorFailDetail, operands_);
  if (!said_.empty()) printlnColored(colorFailDetail, "⊙", said_);
}

void failStep(loglib::LogEntry errorLine, std::initializer_list<failDetail> details) {
  failStep(std::move(errorLine), std::vector<failDetail>(details));
}

void failStep(loglib::LogEntry errorLine, const std::vector<failDetail>& details) {
  std::move(errorLine).Write();
  printErrorHead();
  for (const failDetail& d : details) d.print();
  fail();
}

}  // namespace installer
