#include "step.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace installer {

void fail() {
  logger().Flush();
  std::cout.flush();
  std::fflush(nullptr);
  // No unwinding and no static destructors: the steps under way must not
  // write their exit lines, and nothing else may run after a failure.
  ::_exit(1);
}

void failDetail::print() const { printlnColored(colorFailDetail, operands_); }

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
