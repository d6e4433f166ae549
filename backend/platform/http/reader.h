// The reading of one request from the bytes a connection receives, with no socket: the server's
// connections feed it what came in and act on what it found, and the fuzz target feeds it raw
// bytes the same way. Every bound of the options holds here: the request target, the header
// block, the body, and the trailer section of a chunked body (held to the header block's bound).
// Nothing the parser throws leaves it: a request it cannot read is refused.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/http/http.h"

namespace darovidiz::platform::http {

class RequestReader {
 public:
  enum class Step {
    kMore,     // give it more bytes
    kHeader,   // the header block is in and a body follows
    kRequest,  // the whole request is in (or its body was over the bound: body_too_large)
    kRefused,  // the request cannot be read; answer refusal() and close
  };
  struct Result {
    Step step = Step::kMore;
    size_t used = 0;  // bytes taken from the front of the data
  };

  explicit RequestReader(const Options& options);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Starts the next request.
  void Begin();
  // Reads from data, the bytes received and not yet taken (the same front again after kMore,
  // with more behind it). Called again after kHeader for the body.
  Result Put(std::string_view data);

  // After kHeader or kRequest: the request read so far (its body once kRequest came).
  Request& request();
  // After kHeader: whether the client waits for a go-ahead before it sends the body.
  bool ExpectsContinue() const;
  // After kHeader or kRequest: whether the connection may carry another request.
  bool KeepAlive() const;
  // After kRefused: the status to answer.
  int refusal() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The options as a server applies them: every deadline on and none wider than its default, the
// phase shares filled in.
Options Narrowed(Options options);

}  // namespace darovidiz::platform::http
