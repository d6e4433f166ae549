#include "internal/domain/requests.h"

#include <algorithm>

namespace darovidiz::domain {

int64_t GoalListQuery::EffectiveLimit() const { return limit <= 0 ? kGoalListDefaultLimit : limit; }

std::optional<int64_t> HistoryQuery::HistoryLimit() const {
  if (limit <= 0) return std::nullopt;
  return limit;
}

int64_t HistoryQuery::TimelineLimit() const {
  if (limit <= 0) return kTimelineDefaultLimit;
  return std::min(limit, kTimelineMaxLimit);
}

namespace {

// 0 means the default, a negative value none, and the bound caps the rest.
int64_t RecordListLimit(int64_t limit) {
  if (limit == 0) return kRecordListDefaultLimit;
  if (limit < 0) return 0;
  return std::min(limit, kRecordListMaxLimit);
}

}  // namespace

int64_t MemoryQuery::EffectiveLimit() const { return RecordListLimit(limit); }

std::vector<MemoryStatus> MemoryQuery::EffectiveStatuses() const {
  if (statuses.empty()) return {"active"};
  return statuses;
}

int64_t ConflictQuery::EffectiveLimit() const { return RecordListLimit(limit); }

// The request tables. The continuity API counts texts in bytes and reads query parameters as
// decimal text; the MCP read tools count most texts in code points. A member that a route's path
// names is not read from the continuity API's body. The continuity API refuses a command member
// that its table does not name; the MCP write tools ignore it (their request objects also carry
// the idempotency key, which the tools read before the table).

namespace {

// The id of a record named by the request: 1 to 160 bytes, required.
template <auto P>
auto Id(std::string_view key) {
  return RequestText<P>(key, 1, 160).Required();
}

// The expected stream version every command carries.
template <auto P>
auto StreamVersion() {
  return RequestInteger<P>("expected_stream_version", 0, 0).Required();
}

template <auto P>
auto GoalVersion() {
  return RequestInteger<P>("expected_goal_version", 0, 1).Required();
}

// The most items of a list member of a command.
constexpr int64_t kMaxRequestItems = 100;

}  // namespace

const RequestFields<GoalQuery>& GoalQuery::Request() {
  // The MCP tool counts the id in bytes and ignores other members.
  static const RequestFields<GoalQuery> table{
      On::kNone,
      {
          Id<&GoalQuery::goal_id>("goal_id").NotRead(On::kHTTP),
      }};
  return table;
}

const RequestFields<GoalListQuery>& GoalListQuery::Request() {
  // The continuity API reads the query parameters.
  static const RequestFields<GoalListQuery> table{
      On::kMCP,
      {
          RequestText<&GoalListQuery::parent_goal_id>("parent_goal_id", 1, 160)
              .NullIsAbsent()
              .CodePoints(On::kMCP)
              .Say(On::kHTTP, RequestFault::kLength, "parent"),
          RequestEnum<&GoalListQuery::status>("status", "GoalStatus")
              .NullIsAbsent()
              .Bounds(On::kMCP, 1, 160)
              .CodePoints(On::kMCP),
          RequestInteger<&GoalListQuery::limit>("limit", kGoalListDefaultLimit, 1,
                                                kRecordListMaxLimit)
              .DecimalText(On::kHTTP),
      }};
  return table;
}

const RequestFields<CreateGoalCommand>& CreateGoalCommand::Request() {
  using C = CreateGoalCommand;
  static const RequestFields<C> table{
      On::kHTTP,
      {
          StreamVersion<&C::expected_stream_version>(),
          RequestText<&C::title>("title", 1, 300).Required().CodePoints(On::kMCP),
          RequestText<&C::description>("description", 1, 10000).Required().CodePoints(On::kMCP),
          RequestModels<&C::criteria>("criteria", kMaxRequestItems, &DecodeCompletionCriterion)
              .Required()
              .MinItems(1),
          RequestText<&C::goal_id>("goal_id", 1, 160).NullIsAbsent(),
          RequestText<&C::parent_goal_id>("parent_goal_id", 1, 160).NullIsAbsent(),
          // An MCP goal is always owned by the calling agent.
          RequestText<&C::owner_id>("owner_id", 1, 160).NullIsAbsent().NotRead(On::kMCP),
          RequestModels<&C::constraints>("constraints", kMaxRequestItems, &DecodeGoalConstraint),
          // The MCP tools take any string as a tag.
          RequestTextList<&C::tags>("tags", kMaxRequestItems).ItemBounds(On::kMCP, 0, 0),
          RequestEnum<&C::status>("status", "GoalStatus", "draft"),
          RequestBoolean<&C::required_for_parent>("required_for_parent", true)
              .Say(On::kHTTP, RequestFault::kNull, "{} bool"),
      }};
  return table;
}

const RequestFields<UpdateGoalCommand>& UpdateGoalCommand::Request() {
  using C = UpdateGoalCommand;
  static const RequestFields<C> table{
      On::kHTTP,
      {
          Id<&C::goal_id>("goal_id").NotRead(On::kHTTP),
          StreamVersion<&C::expected_stream_version>(),
          GoalVersion<&C::expected_goal_version>(),
          RequestText<&C::title>("title", 1, 300).NullIsAbsent(),
          RequestText<&C::description>("description", 1, 10000).NullIsAbsent(),
          RequestTextList<&C::tags>("tags", kMaxRequestItems)
              .NullIsAbsent()
              .ItemBounds(On::kMCP, 0, 0),
          RequestModels<&C::constraints>("constraints", kMaxRequestItems, &DecodeGoalConstraint)
              .NullIsAbsent(),
          RequestModels<&C::criteria>("criteria", kMaxRequestItems, &DecodeCompletionCriterion)
              .NullIsAbsent(),
      }};
  return table;
}

const RequestFields<TransitionGoalCommand>& TransitionGoalCommand::Request() {
  using C = TransitionGoalCommand;
  static const RequestFields<C> table{
      On::kHTTP,
      {
          Id<&C::goal_id>("goal_id").NotRead(On::kHTTP),
          StreamVersion<&C::expected_stream_version>(),
          GoalVersion<&C::expected_goal_version>(),
          RequestEnum<&C::target_status>("target_status", "GoalStatus").Required(),
          RequestText<&C::reason>("reason", 0, 5000).NullIsAbsent().Bounds(On::kMCP, 1, 5000),
      }};
  return table;
}

const RequestFields<SubgoalCompletion>& SubgoalCompletion::Request() {
  using C = SubgoalCompletion;
  static const RequestFields<C> table{
      On::kBoth,
      {
          Id<&C::goal_id>("goal_id"),
          GoalVersion<&C::expected_goal_version>(),
          StreamVersion<&C::expected_stream_version>(),
          RequestModels<&C::evidence>("evidence", kMaxRequestItems, &DecodeEvidence).Required(),
      }};
  return table;
}

const RequestFields<CheckpointCommand>& CheckpointCommand::Request() {
  using C = CheckpointCommand;
  static const RequestFields<C> table{
      On::kHTTP,
      {
          Id<&C::goal_id>("goal_id").NotRead(On::kHTTP),
          StreamVersion<&C::expected_stream_version>(),
          GoalVersion<&C::expected_goal_version>(),
          RequestModel<&C::progress>("progress", &DecodeProgressSnapshot),
          RequestModel<&C::working_state>("working_state", &DecodeWorkingState),
          RequestText<&C::checkpoint_id>("checkpoint_id", 1, 160).NullIsAbsent(),
          RequestModels<&C::memory_writes>("memory_writes", kMaxRequestItems, &DecodeMemoryWrite),
          RequestModels<&C::criterion_updates>("criterion_updates", kMaxRequestItems,
                                               &DecodeCriterionUpdate),
          RequestModels<&C::subgoal_completions>("subgoal_completions", kMaxRequestItems, nullptr),
      }};
  return table;
}

const RequestFields<ResumeGoalCommand>& ResumeGoalCommand::Request() {
  using C = ResumeGoalCommand;
  static const RequestFields<C> table{
      On::kHTTP,
      {
          Id<&C::goal_id>("goal_id"),
          StreamVersion<&C::expected_stream_version>(),
          RequestText<&C::checkpoint_id>("checkpoint_id", 1, 160).NullIsAbsent(),
      }};
  return table;
}

const RequestFields<HistoryQuery>& HistoryQuery::Request() {
  // The continuity API reads the query parameters under the goal that its path names, and
  // asks for every event; the MCP tool asks for at most 500.
  static const RequestFields<HistoryQuery> table{
      On::kMCP,
      {
          Id<&HistoryQuery::goal_id>("goal_id").NotRead(On::kHTTP).CodePoints(On::kMCP),
          RequestInteger<&HistoryQuery::after_version>("after_stream_version", 0, 0)
              .DecimalText(On::kHTTP),
          RequestFixed<&HistoryQuery::limit>(0, kRecordListMaxLimit),
      }};
  return table;
}

const RequestFields<HistoryQuery>& HistoryQuery::TimelineRequest() {
  // Always from the start of the stream; the MCP tool counts the id in bytes and ignores other
  // members.
  static const RequestFields<HistoryQuery> table{
      On::kNone,
      {
          Id<&HistoryQuery::goal_id>("goal_id").NotRead(On::kHTTP),
          RequestInteger<&HistoryQuery::limit>("limit", kTimelineDefaultLimit, 1, kTimelineMaxLimit)
              .DecimalText(On::kHTTP),
          RequestFixed<&HistoryQuery::after_version>(0, 0),
      }};
  return table;
}

const RequestFields<WriteMemoryCommand>& WriteMemoryCommand::Request() {
  using C = WriteMemoryCommand;
  static const RequestFields<C> table{
      On::kHTTP,
      {
          StreamVersion<&C::expected_stream_version>(),
          Id<&C::root_goal_id>("root_goal_id"),
          // The MCP tool names every write "write", in either form.
          RequestOneOrList<&C::writes>("write", "writes", kMaxRequestItems, &DecodeMemoryWrite)
              .ItemsAsOne(On::kMCP),
      }};
  return table;
}

const RequestFields<MemoryQuery>& MemoryQuery::Request() {
  using Q = MemoryQuery;
  static const RequestFields<Q> table{
      On::kBoth,
      {
          Id<&Q::root_goal_id>("root_goal_id").CodePoints(On::kMCP),
          RequestText<&Q::goal_id>("goal_id", 1, 160).NullIsAbsent().CodePoints(On::kMCP),
          RequestText<&Q::owner_agent_id>("owner_agent_id", 1, 160)
              .NullIsAbsent()
              .CodePoints(On::kMCP),
          RequestText<&Q::canonical_identity>("canonical_identity", 1, 2000)
              .NullIsAbsent()
              .CodePoints(On::kMCP),
          RequestText<&Q::query>("query", 0, 10000).NullIsAbsent().CodePoints(On::kMCP),
          RequestEnum<&Q::visibility>("visibility", "MemoryVisibility")
              .NullIsAbsent()
              .Bounds(On::kMCP, 1, 160)
              .CodePoints(On::kMCP),
          RequestEnum<&Q::kind>("kind", "MemoryKind")
              .NullIsAbsent()
              .Bounds(On::kMCP, 1, 160)
              .CodePoints(On::kMCP),
          RequestTimestamp<&Q::valid_at>("valid_at")
              .NullIsAbsent()
              .Bounds(On::kMCP, 1, 100)
              .CodePoints(On::kMCP),
          RequestTimestamp<&Q::known_at>("known_at")
              .NullIsAbsent()
              .Bounds(On::kMCP, 1, 100)
              .CodePoints(On::kMCP),
          // The MCP tool refuses an item that is not a member alike, whatever its kind.
          RequestEnumList<&Q::statuses>("statuses", "MemoryStatus", "active", 10)
              .ItemBounds(On::kMCP, 0, 0)
              .Say(On::kMCP, RequestFault::kString, "enum"),
          // The continuity API refuses every limit that is not an integer in range alike.
          RequestInteger<&Q::limit>("limit", kRecordListDefaultLimit, 1, kRecordListMaxLimit)
              .Say(On::kHTTP, RequestFault::kInteger, "{} range"),
      }};
  return table;
}

const RequestFields<ConflictQuery>& ConflictQuery::Request() {
  // The continuity API lists every conflict of the goal its path names; the MCP tool at most
  // 500.
  static const RequestFields<ConflictQuery> table{
      On::kMCP,
      {
          Id<&ConflictQuery::goal_id>("goal_id").NotRead(On::kHTTP).CodePoints(On::kMCP),
          RequestEnum<&ConflictQuery::status>("status", "ConflictStatus")
              .NotRead(On::kHTTP)
              .NullIsAbsent()
              .Bounds(On::kMCP, 1, 160)
              .CodePoints(On::kMCP),
          RequestFixed<&ConflictQuery::limit>(0, kRecordListMaxLimit),
      }};
  return table;
}

const RequestFields<ResolveConflictCommand>& ResolveConflictCommand::Request() {
  using C = ResolveConflictCommand;
  static const RequestFields<C> table{
      On::kBoth,
      {
          Id<&C::conflict_id>("conflict_id").NotRead(On::kHTTP),
          StreamVersion<&C::expected_stream_version>(),
          RequestInteger<&C::expected_conflict_revision>("expected_conflict_revision", 1, 1)
              .Say(On::kHTTP, RequestFault::kNull, "revision null"),
          RequestModel<&C::resolution>("resolution", &DecodeConflictResolution),
      }};
  return table;
}

const RequestFields<CheckDriftCommand>& CheckDriftCommand::Request() {
  using C = CheckDriftCommand;
  static const RequestFields<C> table{On::kBoth,
                                      {
                                          Id<&C::goal_id>("goal_id"),
                                          StreamVersion<&C::expected_stream_version>(),
                                          RequestModel<&C::action>("action", &DecodeActionIntent),
                                      }};
  return table;
}

const RequestFields<ResolveDriftCommand>& ResolveDriftCommand::Request() {
  using C = ResolveDriftCommand;
  static const RequestFields<C> table{
      On::kHTTP,
      {
          Id<&C::drift_event_id>("drift_event_id").NotRead(On::kHTTP),
          StreamVersion<&C::expected_stream_version>(),
          RequestText<&C::reason>("reason", 1, 5000).Required().CodePoints(On::kMCP),
      }};
  return table;
}

}  // namespace darovidiz::domain
