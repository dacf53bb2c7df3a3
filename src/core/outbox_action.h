#pragma once
// The changes that the sync outbox carries to the server, one typed list for the services that
// queue them and the sync task that sends them. The catalogue stores each as its text
// (sync_outbox.action_type) and the sending side reads that text back, so a text never changes:
// rows queued by an older build are sent by a newer one.
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "core/word_table.h"

namespace velvio {

enum class OutboxAction {
  tag_create,
  tag_update,
  tag_delete,
  album_create,
  album_update,
  album_delete,
  album_media_add,
  album_media_remove,
  media_tag_add,
  media_tag_remove,
  media_update,
  media_delete,
  media_favorite,
  media_edits,
};

// Every action with its stored text, in the order of the enumeration.
inline constexpr std::pair<OutboxAction, std::string_view> kOutboxActions[] = {
    {OutboxAction::tag_create, "tag_create"},
    {OutboxAction::tag_update, "tag_update"},
    {OutboxAction::tag_delete, "tag_delete"},
    {OutboxAction::album_create, "album_create"},
    {OutboxAction::album_update, "album_update"},
    {OutboxAction::album_delete, "album_delete"},
    {OutboxAction::album_media_add, "album_media_add"},
    {OutboxAction::album_media_remove, "album_media_remove"},
    {OutboxAction::media_tag_add, "media_tag_add"},
    {OutboxAction::media_tag_remove, "media_tag_remove"},
    {OutboxAction::media_update, "media_update"},
    {OutboxAction::media_delete, "media_delete"},
    {OutboxAction::media_favorite, "media_favorite"},
    {OutboxAction::media_edits, "media_edits"},
};

static_assert(in_enumeration_order(kOutboxActions),
              "kOutboxActions lists the actions in the order of the enumeration");

constexpr std::string_view outbox_action_text(OutboxAction action) {
  return kOutboxActions[static_cast<size_t>(action)].second;
}

// The action a stored text names, exactly (case and all); none for a text that no build writes.
constexpr std::optional<OutboxAction> parse_outbox_action(std::string_view text) {
  for (const auto& [action, name] : kOutboxActions) {
    if (name == text) return action;
  }
  return std::nullopt;
}

}  // namespace velvio
