#include "kelvane/replay/cea/payload/payload.h"

namespace kelvane::cea::payload {

std::string_view ReaderToDispatcherAction(const ReaderToDispatcher& msg) {
  return std::visit([](const auto& m) { return m.Action; }, msg);
}

std::string_view DispatcherToProcessorAction(const DispatcherToProcessor& msg) {
  return std::visit([](const auto& m) { return m.Action; }, msg);
}

}  // namespace kelvane::cea::payload
