/*
 * Decides whether a tool call may go ahead and words the refusal if it may not.
 * `request_tool_confirmation` asks in turn the active skills, the tool's own judgement, the
 * decisions kept in the session and at last the user, and stops at the first that settles the
 * matter. `refusal_for` then turns its verdict into an output for the call. Decisions are kept in
 * the session's state by tool name and key, which is how one answer spares later questions.
 * `plan_mode_refusal` stands apart and looks only at the kind of call.
 */
#include "session/approval.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "session/confirmation_keys.h"

namespace zelvane::session {
namespace {

using Keys = std::vector<std::string>;

// Enabled skills that list their tools confine the whole session to the sum of those lists.
bool skills_permit(const SkillSelection& skills, std::string_view tool_name) {
  // Stays false if no enabled skill has a list, and then any tool is permitted. An enabled skill
  // with an empty list still sets it: alone, it denies every tool.
  bool restricted = false;
  for (const skills::Skill& skill : skills.registry->list()) {
    if (!skill.manifest.allowed_tools || !skills.is_enabled(skill)) continue;
    restricted = true;
    for (const std::string& allowed : *skill.manifest.allowed_tools) {
      if (to_lower(allowed) == to_lower(tool_name)) return true;
    }
  }
  return !restricted;
}

bool allowed_for_session(Session& session, const ToolCall& call, const Keys& keys) {
  const auto state = session.state();
  // Each key needs a stored yes. A stored no counts like no entry at all, so it leads to a new
  // question and not to a silent refusal.
  return std::ranges::all_of(keys, [&](const std::string& key) {
    const auto found = state->confirm_decisions.find({std::string(call.name), key});
    return found != state->confirm_decisions.end() && found->second;
  });
}

void remember_session_decision(Session& session, const ToolCall& call, const Keys& keys,
                               bool allowed) {
  const auto state = session.state();
  for (const auto& key : keys) state->confirm_decisions[{std::string(call.name), key}] = allowed;
}

Result<std::optional<std::string>> ask_user(Session& session, ConfirmationSlot& slot,
                                            const ToolCall& call, const Context& context) {
  // The slot is opened before the event goes out, because the request carries its id and an answer
  // may come as soon as the event is seen.
  TRY(std::string request_id, slot.open(context));
  // The log gets a scrubbed summary of the arguments, while the event below carries them in full
  // for the user to judge.
  log_call_event(
      session, call, "confirm_requested",
      {{"kind", name_of(call.kind)}, {"args_summary", Scrubbed{logged_summary(call.arguments)}}});
  CoreConfirmationRequest request{.request_id = std::move(request_id),
                                  .tool_name = std::string(call.name),
                                  .arguments = std::string(call.arguments),
                                  .kind = std::string(name_of(call.kind)),
                                  .key_path = std::string(call.key_path)};
  session.emit(CoreEventType::ConfirmationRequested, ConfirmationDetails{std::move(request)});
  return slot.wait(context);
}

Verdict act_on_decision(Session& session, const ToolCall& call, const Keys& keys,
                        std::string_view decision) {
  constexpr std::string_view ALLOW_ONCE = "1";
  constexpr std::string_view ALLOW_FOR_SESSION = "2";
  constexpr std::string_view CANCEL = "3";

  // Anything but the two answers that allow is a refusal, unknown or empty text included: "3" is
  // Cancelled, "x" is Denied.
  if (decision != ALLOW_ONCE && decision != ALLOW_FOR_SESSION) {
    // Overwrites an earlier yes. If key a was allowed for the session and a later call needs a and
    // b, a refusal there sets both to false, and a is asked about again.
    remember_session_decision(session, call, keys, false);
    return decision == CANCEL ? Verdict::Cancelled : Verdict::Denied;
  }
  log_call_event(session, call, "confirm_decision", {{"decision", decision}});
  if (decision == ALLOW_FOR_SESSION) {
    remember_session_decision(session, call, keys, true);
    log_call_event(session, call, "confirm_allow_for_session_set");
  }
  // An answer of "1" reaches this point with nothing stored, so the next call with the same keys
  // asks again unless they were all allowed before.
  return Verdict::Confirmed;
}

// A refusal with a summary is the user's; the session's own have none, and count as executed.
tools::ToolOutput refuse(const ToolCall& call, std::string reason,
                         const std::optional<std::string>& summary = std::nullopt) {
  return {.command = fmt::format("tool call {} {}", call.name, call.arguments),
          .stderr_text = std::move(reason),
          .executed = !summary,
          .response_summary = summary};
}

}  // namespace

Result<Verdict> request_tool_confirmation(Session& session, ConfirmationSlot& slot,
                                          const ToolCall& call, ApprovalMode mode,
                                          const tools::CoreTool::Judgement* judgement,
                                          const Context& context) {
  if (!skills_permit(session.state()->skills, call.name)) return Verdict::DeniedBySkills;
  // Comes before the stored decisions, so an earlier yes for the session cannot override the
  // tool's own refusal.
  if (judgement && judgement->refusal) return Verdict::Refused;
  // A judgement replaces the general rules entirely: if its `asks` is empty, the call is allowed
  // without a look at `confirmation_keys`.
  const Keys keys =
      judgement ? judgement->asks
                : confirmation_keys(call, mode, session.builtin(), session.tool_scope().browser());
  // Has to precede the next check, which would find an empty list fully allowed and report
  // Confirmed although nobody was asked.
  if (keys.empty()) return Verdict::Allowed;
  if (allowed_for_session(session, call, keys)) return Verdict::Confirmed;
  TRY(const auto decision, ask_user(session, slot, call, context));
  // No decision means that the wait ended without an answer, and nothing is stored for it. A
  // failure to open the slot or to wait has already left as an error, not as a verdict.
  return decision ? act_on_decision(session, call, keys, *decision) : Verdict::Unanswered;
}

// An empty result means only that there is no output to give from here. It is returned for Refused
// too, so a caller must not take it as leave to run the tool.
std::optional<tools::ToolOutput> refusal_for(const ToolCall& call, Verdict verdict) {
  switch (verdict) {
    case Verdict::DeniedBySkills:
      return refuse(call, "Tool execution denied by active skills.");
    case Verdict::Cancelled:
      return refuse(call, "Execution cancelled by the user. Please choose a different approach.",
                    "Cancelled");
    case Verdict::Denied:
      return refuse(call, "Execution denied by the user.", "Denied");
    case Verdict::Unanswered:
      return refuse(call, "Confirmation channel closed. Execution cancelled.", "Cancelled");
    case Verdict::Refused:  // The tool's own result says why.
    case Verdict::Allowed:
    case Verdict::Confirmed:
      break;
  }
  return std::nullopt;
}

std::optional<tools::ToolOutput> plan_mode_refusal(const ToolCall& call) {
  using enum tools::ToolKind;
  // Goes by the declared kind and not by the tool's name, so a tool of another kind passes here
  // whatever it does.
  if (call.kind != Edit && call.kind != Delete && call.kind != Move) return std::nullopt;
  log::warn("Tool blocked in PLAN mode: tool={}, kind={}", call.name, name_of(call.kind));
  return refuse(call, fmt::format("Currently in PLAN mode, {} operation is not allowed. Please "
                                  "continue analysis and planning; file creation, editing, "
                                  "deletion, and movement are only permitted in BUILD mode.",
                                  call.name));
}

}  // namespace zelvane::session
