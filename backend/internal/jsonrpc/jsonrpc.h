// JSON-RPC 2.0 over a byte stream, one message per line: the frame reader with its byte and shape
// bounds, the frame writer, the parts of a received message, the table of pending requests and a
// write lock that waits under a call context. The agent client and the MCP server build their
// own sessions from these parts; nothing here knows either protocol's methods.
//
// A frame is the JSON text of one message followed by one line feed. Written frames are compact
// with object members in sorted order ("<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8
// as the escape \ufffd); read frames must be exactly one JSON value within the bounds below.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"
#include "platform/sync/channel.h"
#include "platform/sync/context.h"

namespace darovidiz::jsonrpc {

namespace errors = platform::errors;
namespace sync = platform::sync;
using errors::Error;
using errors::Result;
using errors::Status;

// The end of the input stream.
inline const Error kErrEndOfInput = Error("EOF");
// The end of the input stream in the middle of a unit that had begun.
inline const Error kErrUnexpectedEndOfInput = Error("unexpected EOF");
// A sink that took fewer bytes than it was given.
inline const Error kErrShortWrite = Error("short write");

// Frames nested deeper than this are never decoded (the decoded value and its checks recurse
// that deep), whatever max_depth allows.
inline constexpr int kReadableDepth = 1000;

// The limits a read frame must keep. The byte bound also holds for written frames. Any bound
// may be the maximum of its type, for "no bound of its own".
struct Bounds {
  int64_t max_bytes = 1048576;  // JSON text of one message, without the line end
  int max_depth = 32;           // the top-level value is at depth 0
  int64_t max_values = 65536;   // every value counts one
  size_t max_members = 64;      // per object
  size_t max_items = 1024;      // per array
  size_t max_key_bytes = 1024;  // per member name
};

// The default error values of FrameErrors.
inline const Error kErrFrameBounds = Error("jsonrpc: frame bounds exceeded");
inline const Error kErrNonProtocol = Error("jsonrpc: non-protocol line");

// The error values a reader and writer report, so that each protocol keeps its own texts and
// callers recognise them with errors::Is.
struct FrameErrors {
  // Wrapped by every size or shape failure.
  Error bounds = kErrFrameBounds;
  // Wrapped when a line is not exactly one JSON value.
  Error non_protocol = kErrNonProtocol;
  // "<prefix>: encode frame: %w" for a message that cannot be encoded.
  std::string prefix = "jsonrpc";
};

// Values of a frame that are checked under relaxed bounds (nesting depth and value count only;
// no member, item count limits), given as pointers into the decoded top-level value.
using RelaxFn = std::function<std::vector<const canonical::Value*>(const canonical::Value& top)>;

// Reads bytes into buf; 0 at end of input.
using ReadFn = std::function<Result<size_t>(char* buf, size_t size)>;
// Writes all of data, under the context.
using WriteFn = std::function<Status(const sync::Context& ctx, std::string_view data)>;

struct ReaderOptions {
  Bounds bounds;
  FrameErrors errors;
  RelaxFn relax;
};

// Reads frames; one reader task at a time. After an error the failed line has been consumed and
// reading may go on.
class FrameReader {
 public:
  // Fails with "<prefix>: invalid frame reader" for a missing source or a bound below 1.
  static Result<std::unique_ptr<FrameReader>> New(ReadFn source, ReaderOptions options);

  // The next frame with its surrounding white space (Unicode's, U+00A0 and U+3000 among it)
  // removed, exactly as received; blank lines are skipped. Failures:
  //  - more than max_bytes before the line feed: "%w: frame exceeds %d bytes" (bounds error);
  //  - not one JSON value: "%w: %w" (non-protocol error, the decoder's error), a second value
  //    or other text after it: "%w: trailing JSON in frame", nesting deeper than
  //    kReadableDepth that max_depth allows: "%w: JSON nested too deeply to read";
  //  - shape: "%w: JSON nesting exceeds limit", "%w: JSON value count exceeds limit",
  //    "%w: JSON object exceeds %d fields", "%w: JSON array exceeds %d items",
  //    "%w: JSON key is too long" (bounds error);
  //  - end of input with nothing collected: kErrEndOfInput (a last line without a line feed is
  //    still a frame); a source error unchanged.
  Result<std::string> Read();

 private:
  FrameReader(ReadFn source, ReaderOptions options);
  Result<std::string> NextLine();

  ReadFn source_;
  ReaderOptions options_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  bool skipping_ = false;  // the rest of an oversized line is still to be dropped
};

// Checks one frame's text as Read does after the line is cut out (exposed for tests and for
// readers that get whole messages another way, such as HTTP bodies).
Status CheckFrame(std::string_view text, const ReaderOptions& options);

// The end (one past the last byte) of the JSON value that text starts with, found by its
// brackets and strings alone, or npos when it does not end; white space may lead.
size_t FirstValueEnd(std::string_view text);
// Whether text is empty or only white space.
bool Blank(std::string_view text);

// The encoded form of a message: compact, members sorted, HTML-safe escapes.
Result<std::string> Encode(const canonical::Value& message, const FrameErrors& errors = {});

// Writes frames. The writer holds no lock; callers serialise writes (WriteLock).
class FrameWriter {
 public:
  FrameWriter(WriteFn sink, int64_t max_bytes, FrameErrors errors = {});

  // Writes one encoded message and a line feed in one call to the sink. Longer than max_bytes:
  // "%w: frame exceeds %d bytes" (bounds error). The hook runs just before the bytes leave; an
  // error from it is returned and nothing is written. The sink's error comes back unchanged.
  Status WriteEncoded(const sync::Context& ctx, std::string_view json,
                      const std::function<Status()>& hook = nullptr);
  Status Write(const sync::Context& ctx, const canonical::Value& message,
               const std::function<Status()>& hook = nullptr);

  int64_t max_bytes() const { return max_bytes_; }

 private:
  WriteFn sink_;
  int64_t max_bytes_;
  FrameErrors errors_;
};

// A mutex whose Lock waits under a context.
class WriteLock {
 public:
  // Ok once held; the context's error when it ends first.
  Status Lock(const sync::Context& ctx);
  bool TryLock();
  void Unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// The top-level members of a received message, each as its raw JSON text (empty when absent).
struct Message {
  std::string id, method, params, result, error, jsonrpc;
  bool has_id = false, has_method = false, has_result = false, has_error = false,
       has_params = false, has_jsonrpc = false;
  // method read as a JSON string; empty when absent or not a string.
  std::string method_name;

  // A request: a non-empty method and an id; a reply: an id without a usable method; anything
  // else is a notification.
  bool IsRequest() const { return has_id && !method_name.empty(); }
  bool IsReply() const { return has_id && method_name.empty(); }
};

// Splits a frame that is a JSON object into its raw members; fails for any other value.
Result<Message> ParseMessage(std::string_view frame);

// One member of a JSON object text: its name (unescaped) and its value's raw text.
struct RawMember {
  std::string key;
  std::string_view value;  // a view into the text given
};
// The members of a JSON object text in the order written (repeats kept), for readers that hand
// a member on as the text that was sent; fails for any other value.
Result<std::vector<RawMember>> RawMembers(std::string_view object);

// The raw id as a signed 64-bit integer (a JSON integer in range, written without fraction or
// exponent), or nullopt.
std::optional<int64_t> IntegerID(std::string_view raw_id);
// Whether a raw id is a JSON number or string (the ids a request may carry).
bool ValidRequestID(std::string_view raw_id);

// Message texts. Ids and results are raw JSON texts, embedded compacted and HTML-safe escaped.
Result<std::string> RequestText(int64_t id, std::string_view method,
                                const canonical::Value& params);
Result<std::string> NotificationText(std::string_view method, const canonical::Value& params);
Result<std::string> ResultText(std::string_view raw_id, std::string_view raw_result);
Result<std::string> ErrorText(std::string_view raw_id, int64_t code, std::string_view message);

// What a pending request receives: the raw result, or an error (a remote error reply or the
// failure of the connection).
struct Reply {
  std::string result;
  std::optional<Error> error;
  uint64_t tag = 0;  // free for the owner (e.g. a revision observed with the reply)
};

// The requests awaiting replies, by id. Ids come from one counter starting at 1; finished
// requests are forgotten; a failure ends every waiting request once and for good.
class PendingTable {
 public:
  using Slot = sync::Channel<Reply>;

  PendingTable();

  // The next id (1, 2, ...), never reused.
  int64_t NextID() { return next_id_.fetch_add(1) + 1; }
  // A one-place queue for the reply to id.
  Slot Register(int64_t id);
  // Takes the slot of id out of the table; nullopt when id is not pending.
  std::optional<Slot> Take(int64_t id);
  void Remove(int64_t id);
  // Whether id still waits for its reply.
  bool Contains(int64_t id) const;
  size_t Size() const;

  // Records cause (the first call only: false for later ones), then ends every pending request
  // with a reply whose error is reply_error(cause). Done() closes.
  bool Fail(const Error& cause, const std::function<Error(const Error&)>& reply_error);
  // Closed once the table failed; usable in a Select.
  const sync::Channel<int>& Done() const { return done_; }
  bool Failed() const;
  std::optional<Error> FailureCause() const;

 private:
  std::atomic<int64_t> next_id_{0};
  mutable std::mutex mu_;
  std::map<int64_t, Slot> pending_;
  std::optional<Error> failure_;
  sync::Channel<int> done_;
};

}  // namespace darovidiz::jsonrpc
