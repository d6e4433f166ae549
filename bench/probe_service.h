// The services of a probe database whose statements a benchmark captures and replays: a fixed
// clock, and identifiers shaped like the service's own (36 characters) that begin with the tag
// of the command being run, so that a replay can give each iteration fresh ones.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "service/service.h"
#include "statement_replay.h"

namespace darovidiz::bench {

class FixedClock final : public darovidiz::platform::time::Clock {
 public:
  platform::time::Instant Now() const override {
    return platform::time::Instant{1738314307, 123456000};
  }
};

struct ProbeIDs {
  int64_t command = 0;
  int64_t count = 0;
};

inline service::Options ProbeOptions(ProbeIDs* ids) {
  static const FixedClock clock;
  service::Options options;
  options.clock = &clock;
  options.new_id = [ids]() -> platform::errors::Result<std::string> {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s-0000-4000-8000-%012lld", Tag(ids->command).c_str(),
                  static_cast<long long>(++ids->count));
    return std::string(buf);
  };
  return options;
}

}  // namespace darovidiz::bench
