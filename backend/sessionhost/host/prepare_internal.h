// The working state of one preparation, shared by the pipeline and its rollback.
#pragma once

#include <optional>
#include <string>

#include "sessionhost/host/host.h"
#include "sessionhost/host/turn.h"

namespace darovidiz::sessionhost::host {

struct Host::PrepareResult {
  PreparedTurn turn;
  bool replayed = false;
  std::optional<errors::Error> error;
};

struct Host::PrepState {
  sync::Context ctx;
  std::optional<sessionhost::TurnPreparation> claimed;
  std::string claimed_id;
  bool transferred = false;
  sync::CancelFunc cancel;
};

}  // namespace darovidiz::sessionhost::host
