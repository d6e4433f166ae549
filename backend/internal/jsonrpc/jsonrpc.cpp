/*
 * Reads and writes JSON-RPC messages as lines of JSON and matches replies to the requests that
 * wait for them. FrameReader::Read cuts lines from a byte source and passes them to CheckFrame,
 * which measures the nesting by a plain scan, decodes, and then holds the value against the
 * bounds. ParseMessage splits such a frame into raw member texts and leaves the grammar to that
 * earlier check. Outgoing text goes through FrameWriter, which adds the line feed. PendingTable
 * keeps a slot for each open request: register the id before sending, take it when the reply
 * comes, and fail the table once to release everyone left.
 */
#include "internal/jsonrpc/jsonrpc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "internal/jsonwriter/jsonwriter.h"
#include "platform/text/text.h"

namespace darovidiz::jsonrpc {
namespace {

// Takes vertical tab and form feed as well, which JSON does not count as white space. The scans
// may step over them; whether a frame may hold them is up to the decoder.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Gives s.size() when only white space is left, so callers test the index before they read.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The end of the string starting at s[i] == '"' (one past the closing quote), or npos.
size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // The character after a backslash is skipped unread, so an escaped quote does not end the
    // string: "a\"b" ends at 6. If the backslash is the last character, the index passes the end
    // and the result is npos.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value starting at s[i] (after white space), found by brackets and strings
// alone, or npos when it does not end. max_nesting gets the deepest bracket nesting seen.
size_t ValueEnd(std::string_view s, size_t i, int* max_nesting) {
  // Only finds where to cut and does not judge the grammar: either closing bracket ends either
  // opening one. For [[1],[2]] the nesting is 2. A scalar leaves max_nesting untouched, so the
  // caller has to set it to 0 first.
  i = SkipSpace(s, i);
  if (i >= s.size()) return std::string_view::npos;
  const char c = s[i];
  if (c == '"') return StringEnd(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      const char d = s[i];
      if (d == '"') {
        const size_t e = StringEnd(s, i);
        if (e == std::string_view::npos) return e;
        // Strings are jumped over whole, so brackets inside them do not count. One is taken off
        // because the loop adds it again.
        i = e - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
        if (max_nesting != nullptr) *max_nesting = std::max(*max_nesting, depth);
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A number or word runs to the next delimiter or to the end of the text, so this branch never
  // gives npos. If a delimiter comes first, the value is empty and its end equals its start.
  for (; i < s.size(); ++i) {
    const char d = s[i];
    if (IsSpace(d) || d == ',' || d == ']' || d == '}' || d == '[' || d == '{' || d == '"' ||
        d == ':') {
      break;
    }
  }
  return i;
}

// Puts the detail in the text and keeps errs.bounds as the wrapped error, so a caller can still
// tell a broken bound from text that is no protocol.
Error BoundsError(const FrameErrors& errs, std::string_view detail) {
  return errors::WrapText(errs.bounds.Message() + ": " + std::string(detail), errs.bounds);
}

// Walks a decoded value and holds it against the bounds. It keeps references to the bounds and
// errors, which must outlive it, and spends one value budget over the whole walk, so an instance
// serves for one frame.
class ShapeChecker {
 public:
  ShapeChecker(const Bounds& b, const FrameErrors& e, std::unordered_set<const void*> relaxed)
      : bounds_(b), errs_(e), budget_(b.max_values), relaxed_(std::move(relaxed)) {}

  Status Check(const canonical::Value& v, int depth, bool relaxed) {
    // Containers count as values too: [1,2] uses three, so a limit of 2 fails at the second item.
    if (--budget_ < 0) return errors::Fail(BoundsError(errs_, "JSON value count exceeds limit"));
    if (depth > bounds_.max_depth) {
      return errors::Fail(BoundsError(errs_, "JSON nesting exceeds limit"));
    }
    if (v.IsObject()) {
      const canonical::ObjectView o = v.AsObject();
      // Relaxing lifts only the limits on members and items. The value count, the depth and the
      // key length still hold inside a relaxed part.
      if (!relaxed && o.size() > bounds_.max_members) {
        return errors::Fail(
            BoundsError(errs_, fmt::format("JSON object exceeds {} fields", bounds_.max_members)));
      }
      for (const auto& [key, member] : o) {
        if (key.size() > bounds_.max_key_bytes) {
          return errors::Fail(BoundsError(errs_, "JSON key is too long"));
        }
        // Members are recognised by address, so the decoded value must not be copied or moved
        // between the relax call and this walk. The mark passes down to everything below the
        // member.
        const bool r = relaxed || relaxed_.contains(&member);
        if (Status s = Check(member, depth + 1, r); !s) return s;
      }
    } else if (v.IsArray()) {
      const canonical::ArrayView a = v.AsArray();
      if (!relaxed && a.size() > bounds_.max_items) {
        return errors::Fail(
            BoundsError(errs_, fmt::format("JSON array exceeds {} items", bounds_.max_items)));
      }
      for (const canonical::Value& item : a) {
        if (Status s = Check(item, depth + 1, relaxed); !s) return s;
      }
    }
    return {};
  }

 private:
  const Bounds& bounds_;
  const FrameErrors& errs_;
  int64_t budget_;
  std::unordered_set<const void*> relaxed_;
};

// A blank raw text stands for a value that was not given, such as the id in an answer to a request
// whose id is not known.
Status AppendRawOrNull(std::string& out, std::string_view raw) {
  if (Trim(raw).empty()) {
    out += "null";
    return {};
  }
  return jsonwriter::AppendRaw(out, raw);
}

}  // namespace

size_t FirstValueEnd(std::string_view text) { return ValueEnd(text, 0, nullptr); }

// Knows ASCII white space only, whereas FrameReader::Read trims Unicode white space.
bool Blank(std::string_view text) { return Trim(text).empty(); }

Status CheckFrame(std::string_view text, const ReaderOptions& options) {
  const FrameErrors& errs = options.errors;
  int nesting = 0;
  const size_t end = ValueEnd(text, 0, &nesting);
  // Far deeper than the bound allows: refused before decoding. The decoded value, the shape
  // check and the value's release all recurse as deep as the nesting, so nothing deeper than
  // kReadableDepth is decoded whatever the bound (a bound at the type's maximum included): such
  // a frame is a bounds failure when it also breaks the bound, else text this reader cannot read.
  const int64_t bound = options.bounds.max_depth;
  // The bound is widened to 64 bits first, so adding 2 cannot overflow. With a bound of 20 the
  // guard is 64: nesting of 40 is decoded and then refused by ShapeChecker, while nesting of 70 is
  // refused right here.
  const int guard =
      static_cast<int>(std::clamp<int64_t>(bound + 2, int64_t{64}, int64_t{kReadableDepth}));
  if (end != std::string_view::npos && nesting > guard) {
    if (nesting > bound) return errors::Fail(BoundsError(errs, "JSON nesting exceeds limit"));
    return errors::Fail(errors::WrapText(
        errs.non_protocol.Message() + ": JSON nested too deeply to read", errs.non_protocol));
  }
  // An unfinished value goes to the decoder whole, so that the decoder's message tells what is
  // wrong with it.
  const std::string_view first = end == std::string_view::npos ? text : text.substr(0, end);
  canonical::LenientOptions lenient;
  lenient.numbers_as_float = false;
  lenient.last_duplicate_wins = true;
  // When the scan found no end, the nesting test above did not apply, and this limit is what stops
  // the decoder from going too deep.
  lenient.max_depth = guard + 1;
  Result<canonical::Value> v = canonical::DecodeLenient(first, lenient);
  if (!v) {
    return errors::Fail(errors::WrapText(errs.non_protocol.Message() + ": " + v.error().Message(),
                                         errs.non_protocol));
  }
  // Tested after decoding, so a malformed first value is reported before any text that follows it.
  // The frame {} {} fails here.
  if (end != std::string_view::npos && !Trim(text.substr(end)).empty()) {
    return errors::Fail(errors::WrapText(errs.non_protocol.Message() + ": trailing JSON in frame",
                                         errs.non_protocol));
  }
  std::unordered_set<const void*> relaxed;
  if (options.relax) {
    for (const canonical::Value* p : options.relax(*v)) relaxed.insert(p);
  }
  ShapeChecker checker(options.bounds, errs, std::move(relaxed));
  // The outermost value has depth 0, so a max_depth of 1 allows [1] but not [[1]].
  return checker.Check(*v, 0, false);
}

Result<std::unique_ptr<FrameReader>> FrameReader::New(ReadFn source, ReaderOptions options) {
  // The reader relies on a positive bound: NextLine casts it to size_t, where a negative one would
  // become huge.
  if (!source || options.bounds.max_bytes <= 0) {
    return errors::Fail(options.errors.prefix + ": invalid frame reader");
  }
  return std::unique_ptr<FrameReader>(new FrameReader(std::move(source), std::move(options)));
}

FrameReader::FrameReader(ReadFn source, ReaderOptions options)
    : source_(std::move(source)), options_(std::move(options)) {
  // The line feed comes on top of the bound; compared before adding so that a bound at the
  // type's maximum does not overflow.
  const int64_t max_bytes = options_.bounds.max_bytes;
  // A small bound gets a buffer for one full line but at least 16 bytes: 10 gives 16, 1000 gives
  // 1001, and 65536 or more gives 65536.
  const int64_t want = max_bytes >= 65536 ? 65536 : std::max<int64_t>(max_bytes + 1, 16);
  buf_.resize(static_cast<size_t>(want));
}

// Returns the next line with its line feed. A last line without one is returned at the end of
// input, and the call after that gives kErrEndOfInput. Bytes read beyond the line stay in buf_
// between pos_ and end_ for the next call.
Result<std::string> FrameReader::NextLine() {
  std::string line;
  // max_bytes + 1 fits size_t for every positive int64_t.
  const size_t limit = static_cast<size_t>(options_.bounds.max_bytes) + 1;
  for (;;) {
    if (pos_ == end_) {
      if (eof_) {
        if (line.empty()) return errors::Fail(kErrEndOfInput);
        return line;
      }
      size_t n = DZ_TRY(source_(buf_.data(), buf_.size()));
      if (n == 0) {
        // A read of no bytes means the end for good: eof_ is not reset, so the source is not asked
        // again. An over-long line that was being skipped ends here as well.
        eof_ = true;
        skipping_ = false;
        continue;
      }
      pos_ = 0;
      end_ = n;
    }
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    const size_t chunk =
        nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - pos_;
    // The position moves on before the tests below, so a refused chunk is used up and the next
    // call does not meet it again.
    pos_ += chunk;
    if (skipping_) {
      if (nl != nullptr) skipping_ = false;
      continue;
    }
    // The limit counts the line feed: with a bound of 10, ten bytes and their line feed make 11
    // and pass.
    if (line.size() + chunk > limit) {
      // The error is returned before the rest of the line has arrived. The flag outlives the call
      // and makes the next one drop everything up to the line feed, so the tail is not taken for a
      // frame.
      if (nl == nullptr) skipping_ = true;
      return errors::Fail(BoundsError(
          options_.errors, fmt::format("frame exceeds {} bytes", options_.bounds.max_bytes)));
    }
    line.append(start, chunk);
    if (nl != nullptr) return line;
  }
}

Result<std::string> FrameReader::Read() {
  for (;;) {
    Result<std::string> line = NextLine();
    if (!line) return line;
    // Any Unicode white space around the line goes; a line of nothing else is blank.
    const std::string_view trimmed = platform::text::TrimSpace(*line);
    if (trimmed.empty()) continue;
    // A refused frame has already been read to its end or marked for skipping, so after this error
    // the caller can call Read again and get the next line.
    DZ_TRY(CheckFrame(trimmed, options_));
    // The trimmed text is a view into line, which ends with this pass of the loop, so it has to be
    // copied.
    return std::string(trimmed);
  }
}

Result<std::string> Encode(const canonical::Value& message, const FrameErrors& errs) {
  std::string out;
  if (Status s = jsonwriter::AppendValue(out, message); !s) {
    return errors::Fail(
        errors::WrapText(errs.prefix + ": encode frame: " + s.error().Message(), s.error()));
  }
  return out;
}

FrameWriter::FrameWriter(WriteFn sink, int64_t max_bytes, FrameErrors errors)
    : sink_(std::move(sink)), max_bytes_(max_bytes), errors_(std::move(errors)) {}

// The json must hold no raw line feed, since it is copied unchecked and the reader at the other
// end would see two frames. The bound is held against the text without the final line feed.
Status FrameWriter::WriteEncoded(const sync::Context& ctx, std::string_view json,
                                 const std::function<Status()>& hook) {
  if (static_cast<int64_t>(json.size()) > max_bytes_) {
    return errors::Fail(BoundsError(errors_, fmt::format("frame exceeds {} bytes", max_bytes_)));
  }
  // Text and line feed go to the sink in one call, so a frame is not handed over in two pieces.
  std::string line;
  line.reserve(json.size() + 1);
  line.append(json);
  line += '\n';
  // The hook runs once the size is accepted and just before the sink. If it fails, nothing is
  // sent.
  if (hook) {
    if (Status s = hook(); !s) return s;
  }
  return sink_(ctx, line);
}

Status FrameWriter::Write(const sync::Context& ctx, const canonical::Value& message,
                          const std::function<Status()>& hook) {
  std::string json = DZ_TRY(Encode(message, errors_));
  return WriteEncoded(ctx, json, hook);
}

Status WriteLock::Lock(const sync::Context& ctx) {
  bool stop = false;
  // The callback sets stop under mu_, so the signal cannot fall between the test and the sleep of
  // the wait below. It is registered before this function locks mu_, because a callback run at
  // once on this thread would otherwise lock it twice.
  auto wake = ctx.OnDone([this, &stop] {
    std::lock_guard lock(mu_);
    stop = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !held_ || stop; });
  // The lock is tested before the context, so a free lock is taken even if the context has ended.
  // The context's error is returned only while someone else still holds the lock.
  if (!held_) {
    held_ = true;
    return {};
  }
  return ctx.Err();
}

bool WriteLock::TryLock() {
  std::lock_guard lock(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

// The mutex guards only the flag and is not kept while the lock is held. A waiter can therefore
// still wake and give up during a long write.
void WriteLock::Unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

// The values are views into object, which must outlive them, and strings keep their quotes:
// {"id":7,"method":"x"} gives 7 and "x" with its quotes. Repeated keys are all listed, in order.
// Reading stops at the closing brace, and what follows is not looked at.
Result<std::vector<RawMember>> RawMembers(std::string_view object) {
  static const Error kNotObject("jsonrpc: frame is not a JSON object");
  size_t i = SkipSpace(object, 0);
  if (i >= object.size() || object[i] != '{') return errors::Fail(kNotObject);
  std::vector<RawMember> members;
  ++i;
  for (;;) {
    i = SkipSpace(object, i);
    if (i >= object.size()) return errors::Fail(kNotObject);
    if (object[i] == '}') break;
    // Commas are stepped over without a check of their place, as the grammar is CheckFrame's
    // concern.
    if (object[i] == ',') {
      ++i;
      continue;
    }
    if (object[i] != '"') return errors::Fail(kNotObject);
    const size_t key_end = StringEnd(object, i);
    if (key_end == std::string_view::npos) return errors::Fail(kNotObject);
    std::string key;
    const std::string_view quoted = object.substr(i, key_end - i);
    if (quoted.find('\\') == std::string_view::npos) {
      key = std::string(quoted.substr(1, quoted.size() - 2));
    } else {
      Result<canonical::Value> k = canonical::DecodeLenient(quoted);
      if (!k || !k->IsString()) return errors::Fail(kNotObject);
      key = k->AsString();
    }
    i = SkipSpace(object, key_end);
    if (i >= object.size() || object[i] != ':') return errors::Fail(kNotObject);
    const size_t value_start = SkipSpace(object, i + 1);
    const size_t value_end = ValueEnd(object, value_start, nullptr);
    if (value_end == std::string_view::npos) return errors::Fail(kNotObject);
    members.push_back({std::move(key), object.substr(value_start, value_end - value_start)});
    i = value_end;
  }
  return members;
}

// The flags tell a null member from an absent one: "id":null gives has_id with the text null.
// Unknown members are dropped.
Result<Message> ParseMessage(std::string_view frame) {
  std::vector<RawMember> members = DZ_TRY(RawMembers(frame));
  Message m;
  // A repeated member keeps its last value, as a general JSON reader reads it.
  for (const RawMember& member : members) {
    // Copied, so the message does not depend on the frame after this call.
    const std::string raw(member.value);
    if (member.key == "id") {
      m.id = raw, m.has_id = true;
    } else if (member.key == "method") {
      m.method = raw, m.has_method = true;
    } else if (member.key == "params") {
      m.params = raw, m.has_params = true;
    } else if (member.key == "result") {
      m.result = raw, m.has_result = true;
    } else if (member.key == "error") {
      m.error = raw, m.has_error = true;
    } else if (member.key == "jsonrpc") {
      m.jsonrpc = raw, m.has_jsonrpc = true;
    }
  }
  // A method that is no string keeps its raw text and has_method, but method_name stays empty.
  if (m.has_method && !m.method.empty() && m.method.front() == '"') {
    Result<canonical::Value> name = canonical::DecodeLenient(m.method);
    if (name && name->IsString()) m.method_name = name->AsString();
  }
  return m;
}

// Gives a number only for an id that fits 64 bits. The quoted id "7", the fraction 1.5 and larger
// integers give nothing; strings and objects are turned away by their first character, without
// decoding.
std::optional<int64_t> IntegerID(std::string_view raw_id) {
  raw_id = Trim(raw_id);
  if (raw_id.empty() || !(raw_id[0] == '-' || (raw_id[0] >= '0' && raw_id[0] <= '9'))) {
    return std::nullopt;
  }
  Result<canonical::Value> v = canonical::Decode(raw_id);
  if (!v || !v->IsInt()) return std::nullopt;
  auto [n, ok] = v->AsInt().Int64();
  if (!ok) return std::nullopt;
  return n;
}

// Judges by the first character alone, which is enough for the raw id of a frame that has been
// checked. Strings and numbers pass, fractions included; null, booleans, objects and arrays do
// not.
bool ValidRequestID(std::string_view raw_id) {
  raw_id = Trim(raw_id);
  if (raw_id.empty()) return false;
  const char c = raw_id[0];
  return c == '"' || c == '-' || (c >= '0' && c <= '9');
}

Result<std::string> RequestText(int64_t id, std::string_view method,
                                const canonical::Value& params) {
  canonical::Object o;
  o.Set("id", id);
  o.Set("jsonrpc", "2.0");
  o.Set("method", std::string(method));
  // A request always carries params, as null if there are none, whereas NotificationText leaves
  // the member out.
  o.Set("params", params.IsAbsent() ? canonical::Value(canonical::Null{}) : params);
  return jsonrpc::Encode(canonical::Value(std::move(o)));
}

Result<std::string> NotificationText(std::string_view method, const canonical::Value& params) {
  canonical::Object o;
  o.Set("jsonrpc", "2.0");
  o.Set("method", std::string(method));
  if (!params.IsAbsent()) o.Set("params", params);
  return jsonrpc::Encode(canonical::Value(std::move(o)));
}

// Joined by hand so that the raw texts go in without being built as values. An id of 7 and a
// result of {} give {"id":7,"jsonrpc":"2.0","result":{}}. If a raw text is refused, the partial
// output is dropped with the error.
Result<std::string> ResultText(std::string_view raw_id, std::string_view raw_result) {
  std::string out = "{\"id\":";
  DZ_TRY(AppendRawOrNull(out, raw_id));
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  DZ_TRY(AppendRawOrNull(out, raw_result));
  out += '}';
  return out;
}

Result<std::string> ErrorText(std::string_view raw_id, int64_t code, std::string_view message) {
  std::string out = "{\"error\":{\"code\":";
  jsonwriter::AppendInt(out, code);
  out += ",\"message\":";
  jsonwriter::AppendString(out, message);
  out += "},\"id\":";
  DZ_TRY(AppendRawOrNull(out, raw_id));
  out += ",\"jsonrpc\":\"2.0\"}";
  return out;
}

PendingTable::PendingTable() : done_(0) {}

PendingTable::Slot PendingTable::Register(int64_t id) {
  Slot slot(1);
  std::lock_guard lock(mu_);
  // An id used again replaces the older slot, whose owner then gets nothing from this table. Ids
  // must therefore be unique among the open requests.
  pending_.insert_or_assign(id, slot);
  return slot;
}

// Finding and erasing happen under one lock, so a slot goes to one caller only. A second reply
// with the same id finds nothing.
std::optional<PendingTable::Slot> PendingTable::Take(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  Slot slot = it->second;
  pending_.erase(it);
  return slot;
}

void PendingTable::Remove(int64_t id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

bool PendingTable::Contains(int64_t id) const {
  std::lock_guard lock(mu_);
  return pending_.contains(id);
}

size_t PendingTable::Size() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

// Only the first call has an effect: its cause is kept, and later calls return false.
bool PendingTable::Fail(const Error& cause, const std::function<Error(const Error&)>& reply_error) {
  std::map<int64_t, Slot> waiting;
  {
    std::lock_guard lock(mu_);
    if (failure_) return false;
    failure_ = cause;
    // The slots are moved out under the lock but answered after it is released, so reply_error or
    // a woken waiter can call the table again without a deadlock.
    waiting.swap(pending_);
  }
  // Closed before the replies go out, so a waiter that wakes on its reply finds done_ closed and
  // the cause already stored.
  done_.Close();
  for (auto& [id, slot] : waiting) {
    Reply r;
    r.error = reply_error(cause);
    slot.Send(std::move(r));
  }
  return true;
}

bool PendingTable::Failed() const {
  std::lock_guard lock(mu_);
  return failure_.has_value();
}

std::optional<Error> PendingTable::FailureCause() const {
  std::lock_guard lock(mu_);
  return failure_;
}

}  // namespace darovidiz::jsonrpc
