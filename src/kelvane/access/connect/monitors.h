#pragma once
// The event monitors installed on every client of the sync: the driver's command, server and pool events written
// into the program's log (debug and trace lines marked "isDriverLog"). The handlers run on whatever driver
// thread raises the event, concurrently; they only read the event and write one line through a thread-safe
// logger.
#include <memory>
#include <string>

#include "kelvane/log/logger/logger.h"
#include "quarn-driver/event/monitoring.h"
#include "quarn-driver/event/pool.h"
#include "quarn-driver/event/server.h"

namespace kelvane::access::connect {

std::shared_ptr<const quarn::event::CommandMonitor> createCommandMonitor(const logger::Logger& log);
std::shared_ptr<const quarn::event::ServerMonitor> createServerMonitor(const logger::Logger& log);
std::shared_ptr<const quarn::event::PoolMonitor> createPoolMonitor(const logger::Logger& log);

// The text form of a started command's "lsid" when it has one that is a document; empty otherwise.
std::string getLSIDForEvent(const quarn::event::CommandStartedEvent& ev);

}  // namespace kelvane::access::connect
