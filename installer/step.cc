#include "step.h"

#include "action_setup.h"

namespace installer {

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
