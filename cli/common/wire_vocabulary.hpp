// The wire vocabulary every module speaks: the message types the agent and this client exchange,
// the message keys and values more than one module reads, the named sets of types, and the one
// normalisation of a message's "type".
//
// Names are `const char` arrays, so `py::interned(wire::type::kComplete)` makes their str once per
// module. A received type is classified once into a `MessageType`; the sets are bit sets over it,
// so membership costs no host call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include <nanobind/nanobind.h>

namespace cli::wire {

namespace nb = nanobind;

// ---- message types: the value of a message's "type" ----
namespace type {
// Sent by the agent.
inline constexpr char kMetadata[] = "metadata";
inline constexpr char kConfig[] = "config";
inline constexpr char kTopicMessage[] = "topic_message";
inline constexpr char kUserMessage[] = "user_message";
inline constexpr char kAgentMessage[] = "agent_message";
inline constexpr char kThinkingCommentary[] = "thinking_commentary";
inline constexpr char kCommentary[] = "commentary";
inline constexpr char kChildStepCommentary[] = "child_step_commentary";
inline constexpr char kInterChildText[] = "inter_child_text";
inline constexpr char kAgentThinking[] = "agent_thinking";
inline constexpr char kStepDiscovered[] = "step_discovered";
inline constexpr char kStepStarted[] = "step_started";
inline constexpr char kStepProgress[] = "step_progress";
inline constexpr char kStepCompleted[] = "step_completed";
inline constexpr char kToolExecution[] = "tool_execution";
inline constexpr char kToolProgress[] = "tool_progress";
inline constexpr char kToolCompleted[] = "tool_completed";
inline constexpr char kMcpMessage[] = "mcp_message";
inline constexpr char kSkillMessage[] = "skill_message";
inline constexpr char kSubagentMessage[] = "subagent_message";
inline constexpr char kRecommendedQuestions[] = "recommended_questions";
inline constexpr char kCollectionPlan[] = "collection_plan";
inline constexpr char kFileMonitor[] = "file_monitor";
inline constexpr char kErrorUpdate[] = "error_update";
inline constexpr char kResumeComplete[] = "resume_complete";
inline constexpr char kAskMessage[] = "ask_message";  // also the type of an answer sent back
inline constexpr char kTurnState[] = "turn_state";
inline constexpr char kInterrupted[] = "interrupted";
inline constexpr char kTerminated[] = "terminated";
inline constexpr char kComplete[] = "complete";
inline constexpr char kHeartbeat[] = "heartbeat";
// Other spellings the agent uses for two of the types above; normalisation folds them.
inline constexpr char kAskUserInput[] = "ask_user_input";
inline constexpr char kAskUserInputJoined[] = "askuserinput";
inline constexpr char kCollectPlan[] = "collect_plan";
inline constexpr char kCollectPlanDashed[] = "collect-plan";
// Made by this client's agent link for what arrived otherwise than as a message.
inline constexpr char kConnectionError[] = "_connection_error";  // the connection ended
inline constexpr char kRaw[] = "_raw";                           // a frame that is not JSON
// Sent by this client.
inline constexpr char kQuery[] = "query";
inline constexpr char kInterrupt[] = "interrupt";
inline constexpr char kTerminate[] = "terminate";
}  // namespace type

// ---- message keys read or written by more than one module ----
namespace key {
inline constexpr char kType[] = "type";
inline constexpr char kMessage[] = "message";
inline constexpr char kMessageId[] = "message_id";
inline constexpr char kAnswers[] = "answers";
inline constexpr char kStatus[] = "status";
inline constexpr char kState[] = "state";
inline constexpr char kPhase[] = "phase";
inline constexpr char kErrorMessage[] = "error_message";
// In a "_connection_error" for a close frame the service sent: its code (int) and reason (str).
inline constexpr char kCloseCode[] = "close_code";
inline constexpr char kCloseReason[] = "close_reason";
}  // namespace key

// ---- values of those keys that more than one module compares ----
namespace value {
inline constexpr char kPhaseComplete[] = "complete";  // "phase": the last piece of a stream
inline constexpr char kStateIdle[] = "idle";          // "state" of a turn_state: the turn is over
inline constexpr char kStatusCalled[] = "called";     // "status": a question or tool was just called
inline constexpr char kStatusRunning[] = "running";   // "status": a tool is under way
}  // namespace value

// The received types this client tells apart; kOther is every other type (and a missing one).
enum class MessageType : std::uint8_t {
    kOther,
    kMetadata,
    kConfig,
    kTopicMessage,
    kUserMessage,
    kAgentMessage,
    kThinkingCommentary,
    kCommentary,
    kChildStepCommentary,
    kInterChildText,
    kAgentThinking,
    kStepDiscovered,
    kStepStarted,
    kStepProgress,
    kStepCompleted,
    kToolExecution,
    kToolProgress,
    kToolCompleted,
    kMcpMessage,
    kSkillMessage,
    kSubagentMessage,
    kRecommendedQuestions,
    kCollectionPlan,
    kFileMonitor,
    kErrorUpdate,
    kResumeComplete,
    kAskMessage,
    kTurnState,
    kInterrupted,
    kTerminated,
    kComplete,
    kHeartbeat,
    kConnectionError,
    kCount
};

inline constexpr std::size_t kMessageTypeCount = static_cast<std::size_t>(MessageType::kCount);

// A set of message types, decided without a host call.
class TypeSet {
public:
    constexpr TypeSet(std::initializer_list<MessageType> types) {
        for (MessageType t : types) bits_ |= bit(t);
    }
    constexpr bool contains(MessageType t) const { return (bits_ & bit(t)) != 0; }
    constexpr TypeSet operator|(TypeSet other) const { return TypeSet(bits_ | other.bits_); }
    constexpr TypeSet without(MessageType t) const { return TypeSet(bits_ & ~bit(t)); }

private:
    constexpr explicit TypeSet(std::uint64_t bits) : bits_(bits) {}
    static constexpr std::uint64_t bit(MessageType t) { return std::uint64_t{1} << static_cast<unsigned>(t); }
    std::uint64_t bits_ = 0;
};
static_assert(kMessageTypeCount <= 64, "TypeSet holds one bit per message type");

// The named sets, shown to Python (python_set) as TERMINAL_MESSAGE_TYPES, METADATA_ONLY_MESSAGE_TYPES,
// ASK_MESSAGE_TYPES, COLLECTION_PLAN_MESSAGE_TYPES and PROGRESS_MESSAGE_TYPES.
// A turn ends with these.
inline constexpr TypeSet kTerminalTypes{MessageType::kComplete, MessageType::kTerminated,
                                        MessageType::kConnectionError};
// Session data only: nothing to show.
inline constexpr TypeSet kMetadataOnlyTypes{MessageType::kMetadata, MessageType::kConfig, MessageType::kTopicMessage};
inline constexpr TypeSet kAskTypes{MessageType::kAskMessage};
inline constexpr TypeSet kCollectionPlanTypes{MessageType::kCollectionPlan};
// Signs that the agent is working, not a reply of its own.
inline constexpr TypeSet kProgressTypes{
    MessageType::kThinkingCommentary, MessageType::kCommentary,    MessageType::kChildStepCommentary,
    MessageType::kInterChildText,     MessageType::kAgentThinking, MessageType::kStepDiscovered,
    MessageType::kStepStarted,        MessageType::kStepProgress,  MessageType::kHeartbeat};
// Not a named set of the program: text that arrives in pieces ("phase") and is written inline.
inline constexpr TypeSet kCommentaryStreamTypes{MessageType::kCommentary, MessageType::kChildStepCommentary,
                                                MessageType::kInterChildText};

// A new mutable Python set of every type name in `types`, other spellings included.
nb::set python_set(TypeSet types);

// The type `type_text` names exactly (a str; other spellings and anything else are kOther).
MessageType message_type_named(nb::handle type_text);

// The interned str of a type's own name (kOther has none: its handle is empty).
nb::handle name_of(MessageType type);

// A message's "type" as the program reads it: missing or empty in the Python sense gives
// `missing_text`; anything else its str(), with the other spellings of a type folded into its own
// name ("ask_user_input" -> "ask_message"), case and white space kept.
struct NormalizedType {
    nb::str text;
    MessageType type;
};
NormalizedType normalize_message_type(nb::handle raw_type, nb::handle missing_text);

}  // namespace cli::wire
