// The arguments of the Core operations on goals, checkpoints and resume, history and timeline,
// memories and conflicts, and drift, under the Core's names. The records and the request tables
// through which the transports read them are in internal/domain/requests.h.
#pragma once

#include "internal/domain/requests.h"

namespace darovidiz::core {

using platform::time::Instant;

// Goals.
using domain::CreateGoalCommand;
using domain::GoalListQuery;
using domain::GoalQuery;
using domain::kGoalListDefaultLimit;
using domain::TransitionGoalCommand;
using domain::UpdateGoalCommand;

// Checkpoints and resume.
using domain::CheckpointCommand;
using domain::RecoverCompletionCheckpointQuery;
using domain::RecoverResumeQuery;
using domain::ResumeGoalCommand;
using domain::SubgoalCompletion;

// History and timeline.
using domain::HistoryQuery;
using domain::kTimelineDefaultLimit;
using domain::kTimelineMaxLimit;

// Memories and conflicts.
using domain::ConflictQuery;
using domain::kMaxMemoryWrites;
using domain::kRecordListDefaultLimit;
using domain::kRecordListMaxLimit;
using domain::MemoryQuery;
using domain::ResolveConflictCommand;
using domain::WriteMemoryCommand;

// Drift.
using domain::CheckDriftCommand;
using domain::ResolveDriftCommand;

}  // namespace darovidiz::core
