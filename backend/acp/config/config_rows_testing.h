// Rows for the tests of the model-control proof: a select row of plain choices.
#pragma once

#include <string>

namespace darovidiz::acp::testing {

// A select row "effort" of the comma-separated values, current value current.
inline std::string EffortRowJSON(const std::string& current,
                                 const std::string& values = "low,high") {
  std::string opts;
  size_t start = 0;
  while (start <= values.size()) {
    size_t end = values.find(',', start);
    if (end == std::string::npos) end = values.size();
    if (!opts.empty()) opts += ",";
    opts += R"({"value":")" + values.substr(start, end - start) + R"(","name":"x"})";
    start = end + 1;
  }
  return R"({"id":"effort","name":"Effort","type":"select","currentValue":")" + current +
         R"(","options":[)" + opts + "]}";
}

}  // namespace darovidiz::acp::testing
