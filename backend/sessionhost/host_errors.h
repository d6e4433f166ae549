// The session host's errors. Callers compare them by identity (errors::Is through any
// wrapping or joining), never by text; their texts carry no package prefix.
#pragma once

#include "platform/errors/errors.h"

namespace darovidiz::sessionhost {

namespace errors = platform::errors;

inline const errors::Error kErrInvalidRequest = errors::Error("invalid session host request");
inline const errors::Error kErrConflict = errors::Error("session host conflict");
inline const errors::Error kErrNotFound = errors::Error("session host record not found");
inline const errors::Error kErrUnsupported = errors::Error("session host operation is unsupported");
inline const errors::Error kErrAmbiguous = errors::Error("provider outcome is ambiguous");
inline const errors::Error kErrUnresolved = errors::Error("matching provider turn is unresolved");
inline const errors::Error kErrPreparationRunning =
    errors::Error("turn preparation is already running");
// An interaction answer whose record could not be written: it was not relayed to the agent.
inline const errors::Error kErrInteractionUnrecorded =
    errors::Error("interaction answer could not be recorded");

// The one value a claim gets while an admitted turn owns the session: a conflict joined with
// "a runtime admission still owns this session". errors::Is(err, kErrConflict) holds for it;
// the turn pipeline tells it apart with errors::Is(err, kErrAdmissionCollision).
inline const errors::Error kErrAdmissionCollision =
    *errors::Join({kErrConflict, errors::Error("a runtime admission still owns this session")});

}  // namespace darovidiz::sessionhost
