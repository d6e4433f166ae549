// What turn submission and the turn's outcomes share.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::sessionhost::host {

// The turn key's event-error cell: the latest error of the event callback.
struct EventErrors {
  std::mutex mu;
  std::optional<platform::errors::Error> err;
  bool accepted_once = false;
  void Store(platform::errors::Error e) {
    std::lock_guard lock(mu);
    err = std::move(e);
  }
};

// The reason when it is a reason code, else the fallback.
std::string DefaultReason(std::string_view reason, std::string_view fallback);

}  // namespace darovidiz::sessionhost::host
