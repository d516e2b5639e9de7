/*
 * Maps the text of a received message's "type" to a MessageType and back. kTypeNames lists each
 * type's own name once and four other spellings marked other_spelling. On the first call of
 * tables(), NameTables builds from it a lookup by text and an array from each MessageType to its
 * own entry. find_name reads an ASCII str in place and looks it up; message_type_named, name_of
 * and normalize_message_type build on it, and python_set walks the list to turn a TypeSet into
 * names.
 */
#include "cli/common/wire_vocabulary.hpp"

#include <array>
#include <string_view>
#include <unordered_map>

#include "cli/common/py.hpp"

namespace cli::wire {

namespace {

// One spelling of a type name; several entries may share one type.
struct TypeName {
    py::Literal text;
    MessageType type;
    bool other_spelling;  // folded into the type's own name by normalisation
};

// kOther appears nowhere here, so no text maps to it and its own_name slot stays null. Each other
// spelling must keep other_spelling true: it comes after the own name of its type, so with false
// it would overwrite own_name, and name_of would then return the variant.
constexpr TypeName kTypeNames[] = {
    {type::kMetadata, MessageType::kMetadata, false},
    {type::kConfig, MessageType::kConfig, false},
    {type::kTopicMessage, MessageType::kTopicMessage, false},
    {type::kUserMessage, MessageType::kUserMessage, false},
    {type::kAgentMessage, MessageType::kAgentMessage, false},
    {type::kThinkingCommentary, MessageType::kThinkingCommentary, false},
    {type::kCommentary, MessageType::kCommentary, false},
    {type::kChildStepCommentary, MessageType::kChildStepCommentary, false},
    {type::kInterChildText, MessageType::kInterChildText, false},
    {type::kAgentThinking, MessageType::kAgentThinking, false},
    {type::kStepDiscovered, MessageType::kStepDiscovered, false},
    {type::kStepStarted, MessageType::kStepStarted, false},
    {type::kStepProgress, MessageType::kStepProgress, false},
    {type::kStepCompleted, MessageType::kStepCompleted, false},
    {type::kToolExecution, MessageType::kToolExecution, false},
    {type::kToolProgress, MessageType::kToolProgress, false},
    {type::kToolCompleted, MessageType::kToolCompleted, false},
    {type::kMcpMessage, MessageType::kMcpMessage, false},
    {type::kSkillMessage, MessageType::kSkillMessage, false},
    {type::kSubagentMessage, MessageType::kSubagentMessage, false},
    {type::kRecommendedQuestions, MessageType::kRecommendedQuestions, false},
    {type::kCollectionPlan, MessageType::kCollectionPlan, false},
    {type::kFileMonitor, MessageType::kFileMonitor, false},
    {type::kErrorUpdate, MessageType::kErrorUpdate, false},
    {type::kResumeComplete, MessageType::kResumeComplete, false},
    {type::kAskMessage, MessageType::kAskMessage, false},
    {type::kTurnState, MessageType::kTurnState, false},
    {type::kInterrupted, MessageType::kInterrupted, false},
    {type::kTerminated, MessageType::kTerminated, false},
    {type::kComplete, MessageType::kComplete, false},
    {type::kHeartbeat, MessageType::kHeartbeat, false},
    {type::kConnectionError, MessageType::kConnectionError, false},
    {type::kAskUserInput, MessageType::kAskMessage, true},
    {type::kAskUserInputJoined, MessageType::kAskMessage, true},
    {type::kCollectPlan, MessageType::kCollectionPlan, true},
    {type::kCollectPlanDashed, MessageType::kCollectionPlan, true},
};

// Every type name and its own name per type; built on first use and kept for the process.
struct NameTables {
    // Keys are views into the texts of kTypeNames, which live in static storage for the whole
    // process. emplace keeps the first entry when two share a spelling.
    std::unordered_map<std::string_view, const TypeName*> by_text;
    // Indexed by the MessageType value and value-initialised to null, so a type with no own entry
    // (kOther) stays null.
    std::array<const TypeName*, kMessageTypeCount> own_name{};

    NameTables() {
        for (const TypeName& name : kTypeNames) {
            by_text.emplace(name.text.c_str(), &name);
            if (!name.other_spelling) own_name[static_cast<std::size_t>(name.type)] = &name;
        }
    }
};

// A function-local static: built on the first call, and the language makes that first
// initialisation safe when several threads call at once.
const NameTables& tables() {
    static const NameTables made;
    return made;
}

// Every name above is ASCII: a str that is not (or not a str at all) names no type. An ASCII str is
// read in place, so classifying costs no copy and no host call.
const TypeName* find_name(nb::handle text) {
    PyObject* o = text.ptr();
    // PyUnicode_IS_READY must hold before PyUnicode_DATA is read. An ASCII str stores one byte per
    // character, so the data is exactly the text's bytes: "heartbeat" gives a 9-byte view.
    if (!PyUnicode_Check(o) || !PyUnicode_IS_READY(o) || !PyUnicode_IS_ASCII(o)) return nullptr;
    const std::string_view view(static_cast<const char*>(PyUnicode_DATA(o)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
    const auto& by_text = tables().by_text;
    // Bytes are compared exactly, so "Heartbeat" or " complete" match nothing.
    auto found = by_text.find(view);
    return found == by_text.end() ? nullptr : found->second;
}

}  // namespace

// Every spelling whose type is in `types` is added. kAskTypes gives {"ask_message",
// "ask_user_input", "askuserinput"}.
nb::set python_set(TypeSet types) {
    nb::set set;
    for (const TypeName& name : kTypeNames)
        if (types.contains(name.type)) set.add(nb::str(name.text.c_str()));
    return set;
}

MessageType message_type_named(nb::handle type_text) {
    const TypeName* name = find_name(type_text);
    // An other spelling counts as kOther here even though find_name knows it; only
    // normalize_message_type folds it.
    return name && !name->other_spelling ? name->type : MessageType::kOther;
}

nb::handle name_of(MessageType type) {
    const TypeName* own = tables().own_name[static_cast<std::size_t>(type)];
    // For kOther the slot is null, so the handle is empty and callers must check is_valid() before
    // using it.
    return own ? py::interned(own->text) : nb::handle();
}

NormalizedType normalize_message_type(nb::handle raw_type, nb::handle missing_text) {
    // An absent handle, None, "", 0 and an empty container all count as missing, and
    // `missing_text` comes back with kOther.
    if (!raw_type.is_valid() || !py::truthy(raw_type)) return {nb::borrow<nb::str>(missing_text), MessageType::kOther};
    // Any other value goes through str(), so the number 5 becomes "5" and is then kOther.
    nb::str text = py::str(raw_type);
    const TypeName* name = find_name(text);
    if (!name) return {std::move(text), MessageType::kOther};
    // An other spelling is replaced by the interned own name: "collect-plan" gives the text
    // "collection_plan" and the type kCollectionPlan.
    if (name->other_spelling) return {nb::borrow<nb::str>(name_of(name->type)), name->type};
    return {std::move(text), name->type};
}

}  // namespace cli::wire
