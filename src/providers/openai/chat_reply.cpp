// Reading replies: text, usage and tool calls from the raw body or the typed
// record, and the typed decoding itself.
#include <limits>

#include "core/json_text.h"
#include "providers/openai/chat_types.h"

namespace qm::providers::openai {

namespace {

using nlohmann::json;

// A null result covers both an object without the key and a value that is not an object, so
// lookups can be chained without checking each level. A member that is present but holds JSON null
// still gives a pointer, which is why callers test is_null() as well. The pointer reaches into the
// caller's JSON and lasts only as long as that does.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The array is checked for being empty before front(), which has no defined result on an empty
// one. The message found may be of any JSON type; callers pass it to member() or check is_object()
// before relying on it.
const json* first_message(const json& reply) {
  const json* choices = member(reply, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
  return member(choices->front(), "message");
}

// Unusable counts are dropped rather than reported: -1, 12.5 and "12" all give nullopt. The signed
// branch accepts non-negative values stored as signed integers, which is_number_unsigned() alone
// would turn away.
std::optional<std::uint64_t> token_count(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// A JSON text is used parsed when it parses, else as the text itself; text
// nested past the bound is no usable value either.
json arguments_from_text(const std::string& text) {
  // The text {"a":1} becomes an object and 5 becomes a number, while plain words that are not JSON
  // come back as a JSON string holding them unchanged. No input makes this fail.
  json parsed = json_text::parse_or_discarded(text);
  return parsed.is_discarded() ? json(text) : parsed;
}

// Absent and null arguments both become JSON null. A string is taken as encoded JSON and parsed,
// and a value that is already an object or array is copied as it stands.
json arguments_from_value(const json* v) {
  if (v == nullptr || v->is_null()) return nullptr;
  if (v->is_string()) return arguments_from_text(v->get_ref<const std::string&>());
  return *v;
}

// Only the name is required: without a string name there is no call, but missing arguments still
// make a call whose arguments are null. A value that is not an object has no name and so gives
// nullopt too.
std::optional<ToolCall> named_call(const json& object, const char* arguments_key) {
  const json* name = member(object, "name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return ToolCall{name->get<std::string>(), arguments_from_value(member(object, arguments_key))};
}

// Typed decoding: each reader names the member that did not fit.
struct Decoder {
  // Holds the first failure only and is meaningful once a reader has returned false.
  std::string error;

  // Returns false so that a reader can record and leave in one statement. The first message wins,
  // so the innermost reader's detail survives the broader message of its callers: a tool call
  // without a type reports the missing field `type`, and the later "invalid tool call" is ignored.
  bool fail(std::string what) {
    if (error.empty()) error = std::move(what);
    return false;
  }

  // Null counts as absent. An optional field that is absent succeeds and leaves out untouched;
  // fail() runs only when the field is required, because || stops at a true left side.
  bool text(const json& object, const char* key, std::optional<std::string>& out, bool required) {
    const json* v = member(object, key);
    if (v == nullptr || v->is_null()) return !required || fail(std::string("missing field `") + key + "`");
    if (!v->is_string()) return fail(std::string("invalid type for `") + key + "`, expected a string");
    out = v->get<std::string>();
    return true;
  }

  // Success with required set means that v was filled, so it can be dereferenced unchecked.
  bool text(const json& object, const char* key, std::string& out) {
    std::optional<std::string> v;
    if (!text(object, key, v, true)) return false;
    out = std::move(*v);
    return true;
  }

  // Stricter than token_count(): a missing or unusable number fails the decoding instead of
  // leaving the count empty. A null is present here, so it reports an invalid type, not a missing
  // field.
  bool count(const json& object, const char* key, std::uint64_t& out) {
    const json* v = member(object, key);
    if (v == nullptr) return fail(std::string("missing field `") + key + "`");
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
      return fail(std::string("invalid type for `") + key + "`, expected an unsigned integer");
    }
    out = v->get<std::uint64_t>();
    return true;
  }

  // The type decides which member holds the body and which of its fields goes into out.arguments.
  // For example, {"type":"custom","custom":{"name":"n","input":"x"}} gives kind Custom, name n and
  // arguments x. On failure out may be partly filled, and message() then drops it.
  bool tool_call(const json& v, TypedToolCall& out) {
    std::string type;
    if (!v.is_object() || !text(v, "type", type)) return fail("invalid tool call");
    const char* inner = type == "function" ? "function" : type == "custom" ? "custom" : nullptr;
    if (inner == nullptr) return fail("unknown tool call type `" + type + "`");
    const json* body = member(v, inner);
    if (body == nullptr || !body->is_object()) return fail(std::string("missing field `") + inner + "`");
    out.kind = type == "function" ? TypedToolCall::Kind::Function : TypedToolCall::Kind::Custom;
    return text(*body, "name", out.name) && text(*body, type == "function" ? "arguments" : "input", out.arguments);
  }

  // Content may be missing or null, as in a message that only calls tools, but a content of
  // another type fails the message.
  bool message(const json& v, TypedMessage& out) {
    if (!v.is_object()) return fail("invalid type for `message`, expected an object");
    if (!text(v, "content", out.content, false)) return false;
    if (const json* calls = member(v, "tool_calls"); calls != nullptr && !calls->is_null()) {
      if (!calls->is_array()) return fail("invalid type for `tool_calls`, expected a sequence");
      // Set before the loop so that an empty array is kept as a present, empty list, distinct from
      // no list at all.
      out.tool_calls.emplace();
      for (const auto& c : *calls) {
        TypedToolCall call;
        if (!tool_call(c, call)) return false;
        out.tool_calls->push_back(std::move(call));
      }
    }
    if (const json* fc = member(v, "function_call"); fc != nullptr && !fc->is_null()) {
      TypedFunctionCall call;
      if (!fc->is_object() || !text(*fc, "name", call.name) || !text(*fc, "arguments", call.arguments)) {
        return fail("invalid `function_call`");
      }
      out.function_call = std::move(call);
    }
    return true;
  }

  // One bad choice fails the whole reply, even if the first one was good. An empty choices array
  // does decode; require_first_choice() turns that away later. A choice that is not an object
  // reports a missing `message`, since member() finds nothing in it.
  bool response(const json& v, ChatCompletionResponse& out) {
    if (!v.is_object()) return fail("expected an object");
    const json* choices = member(v, "choices");
    if (choices == nullptr) return fail("missing field `choices`");
    if (!choices->is_array()) return fail("invalid type for `choices`, expected a sequence");
    for (const auto& choice : *choices) {
      const json* m = member(choice, "message");
      if (m == nullptr) return fail("missing field `message`");
      TypedMessage decoded;
      if (!message(*m, decoded)) return false;
      out.choices.push_back(std::move(decoded));
    }
    // Usage may be absent or null, but when given it needs both counts. With only prompt_tokens
    // the error names the missing `completion_tokens`; "invalid `usage`" shows only when usage is
    // not an object.
    if (const json* usage = member(v, "usage"); usage != nullptr && !usage->is_null()) {
      TypedUsage u;
      if (!usage->is_object() || !count(*usage, "prompt_tokens", u.prompt_tokens) ||
          !count(*usage, "completion_tokens", u.completion_tokens)) {
        return fail("invalid `usage`");
      }
      out.usage = u;
    }
    return true;
  }
};

// Every path returns a value, which is what lets extract_tool_calls_from_response() dereference
// the result without a check.
std::optional<ToolCall> typed_call(const std::string& name, const std::string& arguments) {
  return ToolCall{name, arguments_from_text(arguments)};
}

}  // namespace

Result<void> require_first_choice(const ChatCompletionOutcome& outcome) {
  if (const auto* typed = outcome.typed()) {
    if (typed->choices.empty()) return Error::runtime("No choices returned");
    return {};
  }
  // The variant holds one of two types and typed() was null, so raw() is set here.
  const json& reply = *outcome.raw();
  if (const json* message = first_message(reply); message != nullptr && message->is_object()) return {};
  std::string text = "Empty chat response";
  // A body of {"error":{"message":"quota"}} gives "Empty chat response: quota". An error that is a
  // plain string, or whose message is not a string, leaves the text without a suffix.
  if (const json* error = member(reply, "error")) {
    if (const json* said = member(*error, "message"); said != nullptr && said->is_string()) {
      text += ": " + said->get<std::string>();
    }
  }
  return Error::runtime(std::move(text));
}

// An empty string content is returned as a present, empty text, while null, missing or non-string
// content gives nullopt. Callers depend on the difference: reply_text() treats nullopt as an
// error.
std::optional<std::string> extract_text_from_value(const nlohmann::json& reply) {
  const json* message = first_message(reply);
  if (message == nullptr) return std::nullopt;
  const json* content = member(*message, "content");
  if (content == nullptr || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

Result<std::string> extract_text_from_response(const ChatCompletionResponse& reply) {
  if (reply.choices.empty()) return Error::runtime("No choices returned");
  return reply.choices.front().content.value_or(std::string());
}

// Any usage member yields metadata, even a null one, whose counts are then both empty. With
// {"prompt_tokens":12} alone the result holds 12 and an empty completion count.
std::optional<LlmUsageMetadata> extract_usage_from_value(const nlohmann::json& reply) {
  const json* usage = member(reply, "usage");
  if (usage == nullptr) return std::nullopt;
  return LlmUsageMetadata{token_count(member(*usage, "prompt_tokens")),
                          token_count(member(*usage, "completion_tokens")), std::nullopt};
}

std::optional<LlmUsageMetadata> extract_usage_from_response(const ChatCompletionResponse& reply) {
  if (!reply.usage) return std::nullopt;
  return LlmUsageMetadata{reply.usage->prompt_tokens, reply.usage->completion_tokens, std::nullopt};
}

// Lenient where the typed decoding is strict: an entry without a usable name is skipped and the
// others are kept, in reply order.
std::vector<ToolCall> extract_tool_calls_from_value(const nlohmann::json& reply) {
  std::vector<ToolCall> calls;
  const json* message = first_message(reply);
  if (message == nullptr) return calls;
  const json* list = member(*message, "tool_calls");
  if (list != nullptr && list->is_array()) {
    for (const auto& element : *list) {
      std::optional<ToolCall> call;
      if (const json* function = member(element, "function")) {
        call = named_call(*function, "arguments");
      } else if (const json* custom = member(element, "custom_tool")) {
        call = named_call(*custom, "input");
      }
      if (call) calls.push_back(std::move(*call));
    }
    // An array settles the matter even when it yields no calls; `function_call` is read only when
    // `tool_calls` is absent or not an array.
    return calls;
  }
  if (const json* legacy = member(*message, "function_call")) {
    if (auto call = named_call(*legacy, "arguments")) calls.push_back(std::move(*call));
  }
  return calls;
}

std::vector<ToolCall> extract_tool_calls_from_response(const ChatCompletionResponse& reply) {
  std::vector<ToolCall> calls;
  if (reply.choices.empty()) return calls;
  const TypedMessage& message = reply.choices.front();
  // An absent list and an empty one are treated alike here, and both fall back to the legacy call.
  if (message.tool_calls && !message.tool_calls->empty()) {
    for (const auto& c : *message.tool_calls) calls.push_back(*typed_call(c.name, c.arguments));
  } else if (message.function_call) {
    calls.push_back(*typed_call(message.function_call->name, message.function_call->arguments));
  }
  return calls;
}

Result<ChatCompletionResponse> decode_chat_completion(std::string_view body) {
  const json parsed = json_text::parse_or_discarded(body);
  // A discarded parse has two causes, bad syntax and too much nesting, so the body is examined
  // again to choose the message.
  if (parsed.is_discarded()) {
    return Error::serialization(json_text::nests_deeper_than(body) ? "the reply is " + json_text::too_deep_message()
                                                                   : "the reply is not JSON");
  }
  Decoder decoder;
  ChatCompletionResponse out;
  // On failure out may already hold some choices; it is dropped and only the error leaves.
  if (!decoder.response(parsed, out)) return Error::serialization(decoder.error);
  return out;
}

}  // namespace qm::providers::openai
