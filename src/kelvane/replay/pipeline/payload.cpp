/*
 * Names a queued message by the alternative its variant holds.
 */
#include "kelvane/replay/pipeline/payload.h"

namespace kelvane::replay::pipeline {

std::string_view ReaderToDispatcherAction(const ReaderToDispatcher& msg) {
  // The view outlives msg because each Action is a static constant.
  return std::visit([](const auto& m) { return m.Action; }, msg);
}

std::string_view DispatcherToProcessorAction(const DispatcherToProcessor& msg) {
  return std::visit([](const auto& m) { return m.Action; }, msg);
}

}  // namespace kelvane::replay::pipeline
