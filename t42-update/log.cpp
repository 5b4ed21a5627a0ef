// Lines of the program, whole, one write each, so that a run killed half way
// leaves no torn line in a log.
#include "log.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <t42/utils.h>

namespace t42::update {
namespace {

std::string line_of(std::string_view text) {
  std::string line = "t42-update: ";
  line.append(text);
  line.push_back('\n');
  return line;
}

}  // namespace

void Log::step(std::string_view text) const {
  const std::string line = line_of(text);
  std::fputs(line.c_str(), stderr);
  if (kernel_log_) do_syslog(line.c_str());
}

void Log::detail(std::string_view text) const { std::fputs(line_of(text).c_str(), stderr); }

std::string error_text(int error) { return std::strerror(error); }

}  // namespace t42::update
