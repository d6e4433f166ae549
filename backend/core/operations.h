// The one list of Core operations: for each, its operation name, the member of the contract
// that serves it, its kind (a command or a read), the name of its response model and the HTTP
// status of its success. The command runner keeps receipts under the response model names of
// this table; transports build their routes and tools from it rather than keeping lists of
// their own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/fault.h"
#include "core/meta.h"

namespace darovidiz::core {

enum class OperationKind { kCommand, kRead };

struct Operation {
  // The operation name: for a command, the name its idempotency records are admitted under.
  std::string_view name;
  // The member of Service (or of a narrow interface) that serves it.
  std::string_view method;
  OperationKind kind = OperationKind::kRead;
  // For a command, the operation name stored with its receipt; for a read, the name of the
  // record or list it returns.
  std::string_view response_model;
  // The status of a success.
  int64_t status = kStatusOK;
};

// Every operation, commands first, each name once.
std::span<const Operation> Operations();

// The operation of name, or nullptr.
const Operation* FindOperation(std::string_view name);

// The name stored with a command's receipt: the response model of the operation, or the name
// itself for an operation the table lacks.
std::string_view ResponseModelName(std::string_view name);

// The code of the fault an operation answers while this build of the service does not offer it.
inline constexpr std::string_view kCodeOperationUnavailable = "operation_unavailable";
// Its status.
inline constexpr int64_t kOperationUnavailableStatus = 501;

// The fault of kCodeOperationUnavailable (501) for the operation of that name, with the detail
// "operation <quoted name> is not available" and the metadata operation = name.
Fault OperationUnavailableFault(std::string_view name);

}  // namespace darovidiz::core
