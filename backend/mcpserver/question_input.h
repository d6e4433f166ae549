// The one check of a question request: the ask-user tool runs it before it calls its host, and
// the question bridge and its client run it on their side. Depends on the JSON value model
// alone.
#pragma once

#include <string_view>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::mcpserver {

namespace errors = platform::errors;

// {request_id, questions: [{id, header?, question, options?: [{id, label, description?}],
// allow_free_text?}]}: no other member; the canonical encoding at most 32768 bytes; 1 to 3
// questions, at most 8 options each; ids unique within their list; every text valid UTF-8
// without NUL or ESC within its bound (request id 8 to 128 bytes, question id 128, header 80,
// question 4096, option id 128, label 300, description 1000), header and description may be
// blank. Otherwise "invalid question"; a question without options whose allow_free_text is
// false: "question has no input".
errors::Status QuestionInput(const canonical::Object& arguments);

// The text rule of every question text and answer: valid UTF-8 of at most bound bytes, no
// control character but tab, line feed and carriage return, none of U+202A to U+202E and
// U+2066 to U+2069, and unless blank is allowed one character that is not white space.
bool QuestionText(std::string_view text, size_t bound, bool blank_allowed);

}  // namespace darovidiz::mcpserver
