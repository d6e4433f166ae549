// A table of hostile requests for any of the daemon's HTTP servers, sent over real sockets:
// ids and header values that are not UTF-8, oversize, declared-huge and stalled bodies,
// transfer codings other than chunked, folded header lines, a second Host, trailers past the
// bounds. Each answer must be a refusal the server gives by design: never a 5xx other than 501,
// never one of the texts the server must not send; a request that was refused must not have
// written anything (the caller compares its state before and after); and the server must still
// answer a plain request at the end.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace darovidiz::testutil {

struct HostileTarget {
  uint16_t port = 0;
  // Header fields with which a request passes every check of the server (credentials,
  // identity, session, idempotency key).
  std::vector<std::pair<std::string, std::string>> headers;
  // The routes: method and path, "{id}" standing for the path's variable segment.
  std::vector<std::pair<std::string, std::string>> routes;
  // A request that writes when it is accepted: with the hostile framings of its body, nothing
  // may come of it.
  std::string write_method;
  std::string write_path;
  std::string write_body;
  // Texts no answer may hold (internal error texts and the like).
  std::vector<std::string> forbidden_texts;
};

// What went wrong, one line per request; empty when every answer was sound.
std::vector<std::string> HostileProblems(const HostileTarget& target);

}  // namespace darovidiz::testutil
