// Test helpers of the agent connection: a sink that keeps the lines a log writes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/canonical.h"
#include "runtimediag/line_writer.h"

namespace darovidiz::acp {

struct LogLines {
  std::mutex mu;
  std::vector<std::string> all;

  runtimediag::LineWriter::Writer Writer() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      all.emplace_back(l);
    };
  }
  // The text value of a member in each line (after the prefix) that has one.
  std::vector<std::string> Member(std::string_view prefix, const std::string& key) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const std::string& l : all) {
      auto v = canonical::DecodeLenient(l.substr(prefix.size()));
      if (!v || !v->IsObject()) continue;
      const canonical::Value* m = v->AsObject().Find(key);
      if (m != nullptr && m->IsString()) out.push_back(m->AsString());
    }
    return out;
  }
};

}  // namespace darovidiz::acp
